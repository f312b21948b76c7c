#include "sklm.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QSlider>
#include <QVBoxLayout>

namespace skyloom {

namespace {

template <class W>
W* named(W* w, const char* name) {
    w->setObjectName(name);
    return w;
}

QCheckBox* check_box(const QString& text, const char* name, bool checked) {
    auto* box = named(new QCheckBox(text), name);
    box->setChecked(checked);
    return box;
}

QSlider* factor_slider(const char* name, const SliderRange& range) {
    auto* s = named(new QSlider(Qt::Horizontal), name);
    s->setRange(range.min, range.max);
    s->setValue(range.initial);
    return s;
}

struct RadioSpec {
    QRadioButton** field;
    const char* name;
    const char* text;
};

// One row of radio buttons in an exclusive group, ids in row order; the
// default button is checked before it joins the group.
QButtonGroup* radio_row(QObject* owner, const char* group_name, std::initializer_list<RadioSpec> specs, int checked_id,
                        QVBoxLayout* column) {
    auto* group = named(new QButtonGroup(owner), group_name);
    auto* row = new QHBoxLayout;
    int id = 0;
    for (const RadioSpec& s : specs) {
        *s.field = named(new QRadioButton(s.text), s.name);
        if (id == checked_id) (*s.field)->setChecked(true);
        group->addButton(*s.field, id++);
        row->addWidget(*s.field);
    }
    column->addLayout(row);
    return group;
}

}  // namespace

std::pair<QSlider*, QLabel*> SKLM::create_slider(const QString& text) {
    auto* l = new QLabel(text + ": 0");
    auto* s = new QSlider(Qt::Horizontal);
    s->setRange(colour_slider_range.min, colour_slider_range.max);
    connect(s, &QSlider::valueChanged, l, [l, text](int v) { l->setText(text + ": " + QString::number(v)); });
    return {s, l};
}

QWidget* SKLM::build_controls() {
    auto* inner = named(new QWidget, "controls");
    auto* column = new QVBoxLayout(inner);

    brand_label = named(new QLabel("Skyloom \u2014 colour for the night sky, stars spared"), "brand_label");
    brand_label->setAlignment(Qt::AlignCenter);
    column->addWidget(brand_label);
    column->addSpacing(30);

    star_protect = check_box("Star Protection", "star_protect", true);
    desat_stars = check_box("Desaturate Stars", "desat_stars", false);
    enable_color = check_box("Enable Color Balance", "enable_color", true);
    enable_curve = check_box("Enable Curve", "enable_curve", true);
    enable_sat = check_box("Enable Saturation", "enable_sat", false);
    enable_bg = check_box("Enable Background Neutralization", "enable_bg", false);
    for (QCheckBox* box : {star_protect, desat_stars, enable_color, enable_curve, enable_sat, enable_bg}) column->addWidget(box);
    column->addSpacing(15);

    color_mode = radio_row(this, "color_mode",
                           {{&rb_low, "rb_low", "Low"},
                            {&rb_lowmid, "rb_lowmid", "Low-Mid"},
                            {&rb_mid, "rb_mid", "Mid"},
                            {&rb_midhigh, "rb_midhigh", "Mid-High"},
                            {&rb_high, "rb_high", "High"}},
                           band_mid, column);

    const struct {
        const char* text;
        QSlider** slider;
        QLabel** label;
        const char* slider_name;
        const char* label_name;
    } colour_rows[] = {{"Cyan/Red", &r_slider, &r_label, "r_slider", "r_label"},
                       {"Magenta/Green", &g_slider, &g_label, "g_slider", "g_label"},
                       {"Yellow/Blue", &b_slider, &b_label, "b_slider", "b_label"}};
    for (const auto& row : colour_rows) {
        std::tie(*row.slider, *row.label) = create_slider(row.text);
        (*row.slider)->setObjectName(row.slider_name);
        (*row.label)->setObjectName(row.label_name);
        column->addWidget(*row.label);
        column->addWidget(*row.slider);
    }
    column->addSpacing(15);

    curve_mode = radio_row(this, "curve_mode",
                           {{&cb_master, "cb_master", "M"},
                            {&cb_lum, "cb_lum", "L"},
                            {&cb_r, "cb_r", "R"},
                            {&cb_g, "cb_g", "G"},
                            {&cb_b, "cb_b", "B"}},
                           curve_master, column);

    curve_label = named(new QLabel("Curve: 1.00"), "curve_label");
    curve_slider = factor_slider("curve_slider", curve_slider_range);
    column->addWidget(curve_label);
    column->addWidget(curve_slider);
    column->addSpacing(15);

    sat_label = named(new QLabel("Saturation: 1.00"), "sat_label");
    sat_slider = factor_slider("sat_slider", sat_slider_range);
    column->addWidget(sat_label);
    column->addWidget(sat_slider);

    bg_label = named(new QLabel("Background Neutralize: 0.00"), "bg_label");
    bg_slider = factor_slider("bg_slider", bg_slider_range);
    column->addWidget(bg_label);
    column->addWidget(bg_slider);
    column->addStretch();
    return inner;
}

void SKLM::wire_controls() {
    for (QSlider* s : {r_slider, g_slider, b_slider, curve_slider, sat_slider, bg_slider})
        connect(s, &QSlider::valueChanged, this, &SKLM::update_preview);
    for (QCheckBox* box : {star_protect, desat_stars, enable_color, enable_curve, enable_sat, enable_bg})
        connect(box, &QCheckBox::toggled, this, &SKLM::update_preview);
    for (QRadioButton* rb : {rb_low, rb_lowmid, rb_mid, rb_midhigh, rb_high, cb_master, cb_lum, cb_r, cb_g, cb_b})
        connect(rb, &QRadioButton::toggled, this, &SKLM::update_preview);
}

ProcessingSettings SKLM::read_settings() const {
    ProcessingSettings s;
    s.star_protect = star_protect->isChecked();
    s.desat_stars = desat_stars->isChecked();
    s.enable_color = enable_color->isChecked();
    s.enable_curve = enable_curve->isChecked();
    s.enable_sat = enable_sat->isChecked();
    s.enable_bg = enable_bg->isChecked();
    s.color_mode = color_mode->checkedId();
    s.curve_mode = curve_mode->checkedId();
    set_slider_factors(s, {.r = r_slider->value(),
                           .g = g_slider->value(),
                           .b = b_slider->value(),
                           .curve = curve_slider->value(),
                           .sat = sat_slider->value(),
                           .bg = bg_slider->value()});
    return s;
}

void SKLM::report(Stage stage, double factor) {
    const QString value = QString::number(factor, 'f', 2);
    switch (stage) {
    case Stage::curve: curve_label->setText("Curve: " + value); break;
    case Stage::saturation: sat_label->setText("Saturation: " + value); break;
    case Stage::background: bg_label->setText("Background Neutralize: " + value); break;
    }
}

}  // namespace skyloom
