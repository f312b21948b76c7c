/*
 * Builds the control column from the control tables and keeps the window's widget fields in step
 * with them. Parallel arrays of pointers-to-member map each table entry, by index, to the SKLM
 * field that holds its widget, and static_asserts keep their lengths equal to the tables'.
 * build_controls creates and stores the widgets in column_order; wire_controls,
 * set_control_tooltips, read_settings and the rest then go through those fields, so build_controls
 * must have run first. Values flow from the widgets into ProcessingSettings and slider positions,
 * and set_control_values sends them back with signals blocked and ends with a single preview
 * update.
 */
#include "../processing/controls.hpp"
#include "sklm.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QSlider>
#include <QVBoxLayout>

#include <QSignalBlocker>

#include <memory>
#include <span>
#include <vector>

namespace skyloom {

namespace {

// The window's fields for the controls of the tables, in table order.
constexpr QCheckBox* SKLM::*switch_fields[] = {&SKLM::star_protect, &SKLM::desat_stars, &SKLM::enable_color,
                                               &SKLM::enable_curve, &SKLM::enable_sat,  &SKLM::enable_bg};
// Radio row i keeps its group in group_fields[i] and its buttons in radio_fields[i], both matching
// radio_rows[i].
constexpr QButtonGroup* SKLM::*group_fields[] = {&SKLM::color_mode, &SKLM::curve_mode};
constexpr QRadioButton* SKLM::*band_fields[] = {&SKLM::rb_low, &SKLM::rb_lowmid, &SKLM::rb_mid, &SKLM::rb_midhigh,
                                                &SKLM::rb_high};
constexpr QRadioButton* SKLM::*curve_target_fields[] = {&SKLM::cb_master, &SKLM::cb_lum, &SKLM::cb_r, &SKLM::cb_g,
                                                        &SKLM::cb_b};
// One span per radio row in radio_rows order, so a row's buttons are reached through the same
// index as its group.
constexpr std::span<QRadioButton* SKLM::* const> radio_fields[] = {band_fields, curve_target_fields};
// A slider and the label above it are stored together because report and set_control_values write
// to the label of a given slider.
struct SliderFields {
    QSlider* SKLM::*slider;
    QLabel* SKLM::*label;
};
constexpr SliderFields slider_fields[] = {{&SKLM::r_slider, &SKLM::r_label},         {&SKLM::g_slider, &SKLM::g_label},
                                          {&SKLM::b_slider, &SKLM::b_label},         {&SKLM::curve_slider, &SKLM::curve_label},
                                          {&SKLM::sat_slider, &SKLM::sat_label},     {&SKLM::bg_slider, &SKLM::bg_label}};

// Every loop below iterates over a table's size and indexes the matching field array with it, so a
// table that grows without its field array fails the build here.
static_assert(std::size(switch_fields) == std::size(switch_controls));
static_assert(std::size(group_fields) == std::size(radio_rows) && std::size(radio_fields) == std::size(radio_rows));
static_assert(std::size(band_fields) == std::size(band_choices));
static_assert(std::size(curve_target_fields) == std::size(curve_target_choices));
static_assert(std::size(slider_fields) == std::size(slider_controls));

// Sets the Qt object name and returns the same pointer, so a widget can be created and named in
// one expression.
template <class W>
W* named(W* w, const char* name) {
    w->setObjectName(name);
    return w;
}

// One row of radio buttons in an exclusive group, ids in row order; the
// default button is checked before it joins the group.
QButtonGroup* radio_row(SKLM* owner, const RadioRow& radio, std::span<QRadioButton* SKLM::* const> fields,
                        QVBoxLayout* column) {
    // The window owns the group through its QObject parent; the buttons get their parent once the
    // row's layout is installed on a widget.
    auto* group = named(new QButtonGroup(owner), radio.group);
    auto* row = new QHBoxLayout;
    for (std::size_t id = 0; id < radio.choices.size(); ++id) {
        QRadioButton* b = named(new QRadioButton(radio.choices[id].caption), radio.choices[id].name);
        owner->*fields[id] = b;
        // An initial that is not one of the row's ids leaves the row unchecked, and read_settings
        // then passes -1 from checkedId() to value_of.
        if (static_cast<int>(id) == radio.initial) b->setChecked(true);
        // Ids are the choice indices, which read_settings passes to value_of and
        // set_control_values compares against choices[id].
        group->addButton(b, static_cast<int>(id));
        row->addWidget(b);
    }
    column->addLayout(row);
    return group;
}

}  // namespace

// The label starts out with slider_label_text at the initial position; a slider that does not show
// steps has its label rewritten later by report.
std::pair<QSlider*, QLabel*> SKLM::create_slider(const SliderControl& c) {
    auto* l = named(new QLabel(QString::fromStdString(slider_label_text(c, c.initial))), c.label_name);
    auto* s = named(new QSlider(Qt::Horizontal), c.name);
    // The range is set before the value, because QSlider clamps setValue to its current range and
    // the default is 0..99, so an initial of 150 would become 99.
    s->setRange(c.min, c.max);
    s->setValue(c.initial);
    // Before the wiring, so that the label changes before the preview is recomputed.
    if (c.shows_steps())
        connect(s, &QSlider::valueChanged, l, [l, &c](int v) { l->setText(QString::fromStdString(slider_label_text(c, v))); });
    // The lambda above holds c by reference, so c must outlive the slider; build_controls passes
    // elements of slider_controls.
    return {s, l};
}

QWidget* SKLM::build_controls() {
    auto* inner = named(new QWidget, "controls");
    auto* column = new QVBoxLayout(inner);

    brand_label = named(new QLabel("Skyloom \u2014 colour for the night sky, stars spared"), "brand_label");
    brand_label->setAlignment(Qt::AlignCenter);
    column->addWidget(brand_label);

    // The first group sits 30 px below the caption, each further one 15 px below the last.
    int spacing = 30;
    // item.index selects the entry in the table for its kind, and the same index selects the
    // matching field array entry.
    for (const ColumnItem& item : column_order) {
        if (item.new_group) {
            column->addSpacing(spacing);
            spacing = 15;
        }
        const auto i = static_cast<std::size_t>(item.index);
        switch (item.kind) {
        case ControlKind::check_box: {
            const SwitchControl& c = switch_controls[i];
            QCheckBox* box = named(new QCheckBox(c.caption), c.name);
            box->setChecked(c.initial);
            this->*switch_fields[i] = box;
            column->addWidget(box);
            break;
        }
        case ControlKind::radio_row: this->*group_fields[i] = radio_row(this, radio_rows[i], radio_fields[i], column); break;
        case ControlKind::slider: {
            const auto [slider, label] = create_slider(slider_controls[i]);
            this->*slider_fields[i].slider = slider;
            this->*slider_fields[i].label = label;
            // The label goes above its slider.
            column->addWidget(label);
            column->addWidget(slider);
            break;
        }
        }
    }
    // The stretch takes the leftover height, which keeps the controls packed at the top.
    column->addStretch();
    return inner;
}

// Connected after build_controls, so the label handlers from create_slider run before
// update_preview. A radio button emits toggled when it loses its check as well as when it gains
// one.
void SKLM::wire_controls() {
    for (const SliderFields& f : slider_fields) connect(this->*f.slider, &QSlider::valueChanged, this, &SKLM::update_preview);
    for (QCheckBox* SKLM::*f : switch_fields) connect(this->*f, &QCheckBox::toggled, this, &SKLM::update_preview);
    for (std::span<QRadioButton* SKLM::* const> row : radio_fields)
        for (QRadioButton* SKLM::*f : row) connect(this->*f, &QRadioButton::toggled, this, &SKLM::update_preview);
}

// Only radio buttons and sliders get tooltips from the tables here.
void SKLM::set_control_tooltips() {
    for (std::size_t r = 0; r < std::size(radio_rows); ++r)
        for (std::size_t i = 0; i < radio_rows[r].choices.size(); ++i)
            (this->*radio_fields[r][i])->setToolTip(radio_rows[r].choices[i].tooltip);
    for (std::size_t i = 0; i < std::size(slider_controls); ++i)
        (this->*slider_fields[i].slider)->setToolTip(slider_controls[i].tooltip);
}

// Switches are copied directly and radio rows go through value_of. Sliders are collected as raw
// positions and converted to factors by set_slider_factors.
ProcessingSettings SKLM::read_settings() const {
    ProcessingSettings s;
    for (std::size_t i = 0; i < std::size(switch_controls); ++i)
        s.*switch_controls[i].field = (this->*switch_fields[i])->isChecked();
    for (std::size_t i = 0; i < std::size(radio_rows); ++i)
        s.*radio_rows[i].field = radio_rows[i].value_of((this->*group_fields[i])->checkedId());
    SliderValues positions;
    for (std::size_t i = 0; i < std::size(slider_controls); ++i)
        positions.*slider_controls[i].position = (this->*slider_fields[i].slider)->value();
    set_slider_factors(s, positions);
    return s;
}

// Each slider reported by this stage shows its caption and the factor to two decimals, so a factor
// of 1.254 reads as caption followed by ": 1.25".
void SKLM::report(Stage stage, double factor) {
    for (std::size_t i = 0; i < std::size(slider_controls); ++i)
        if (slider_controls[i].reported_by == stage)
            (this->*slider_fields[i].label)
                ->setText(QString(slider_controls[i].caption) + ": " + QString::number(factor, 'f', 2));
}

}  // namespace skyloom

namespace skyloom {

// Raw positions are kept alongside the settings so that a round trip puts each slider back at the
// same position, not merely at an equal factor.
ControlValues SKLM::control_values() const {
    ControlValues v;
    v.settings = read_settings();
    for (std::size_t i = 0; i < std::size(slider_controls); ++i)
        v.sliders.*slider_controls[i].position = (this->*slider_fields[i].slider)->value();
    return v;
}

void SKLM::set_control_values(const ControlValues& v) {
    // Every control quiet while it changes, then one run for all of them.
    for (std::size_t i = 0; i < std::size(switch_controls); ++i) {
        QCheckBox* box = this->*switch_fields[i];
        const QSignalBlocker quiet(box);
        box->setChecked(v.settings.*switch_controls[i].field);
    }
    for (std::size_t r = 0; r < std::size(radio_rows); ++r) {
        for (std::size_t id = 0; id < radio_rows[r].choices.size(); ++id) {
            // Only the button whose value matches gets checked; a value that matches no choice
            // leaves the row as it was.
            if (radio_rows[r].choices[id].value != v.settings.*radio_rows[r].field) continue;
            // The button giving up its check emits too.
            std::vector<std::unique_ptr<QSignalBlocker>> quiet;
            // Every button in the row stays blocked until this pass ends, because the blockers
            // live in the vector.
            for (QRadioButton* SKLM::*f : radio_fields[r]) quiet.push_back(std::make_unique<QSignalBlocker>(this->*f));
            (this->*radio_fields[r][id])->setChecked(true);
        }
    }
    for (std::size_t i = 0; i < std::size(slider_controls); ++i) {
        const SliderControl& c = slider_controls[i];
        QSlider* slider = this->*slider_fields[i].slider;
        const QSignalBlocker quiet(slider);
        // setValue clamps to the slider's range, which is why the label reads slider->value() and
        // not the stored position.
        slider->setValue(v.sliders.*c.position);
        // The label the slider's own handler would have written; the others follow their stage's report.
        if (c.shows_steps())
            (this->*slider_fields[i].label)->setText(QString::fromStdString(slider_label_text(c, slider->value())));
    }
    // Because every signal above was blocked, this is the only recomputation.
    update_preview();
}

}  // namespace skyloom
