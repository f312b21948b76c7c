/*
 * Tests the main window's controls: start-up state, captions, slider ranges, object names, layout
 * order and spacing, creation order and style sheets. Also tests how each control maps into
 * ProcessingSettings and how control changes trigger reprocessing. The CountingWindow and
 * LabelWatcher subclasses override the report hook and observe each run at its curve-stage report.
 * The last test checks the widgets against the shared tables `switch_controls`, `radio_rows` and
 * `slider_controls`, and checks that each control state reads as the settings the matching batch
 * option parses to.
 */
#include "window_support.hpp"

#include <cli/options.hpp>
#include <processing/controls.hpp>
#include <processing/stages/curve.hpp>

#include <QButtonGroup>
#include <QCheckBox>
#include <QLayout>
#include <QRadioButton>
#include <QSlider>
#include <QSpacerItem>

#include <gtest/gtest.h>

namespace skyloom {
namespace {

// Counts processing runs through the curve stage's report, which comes first in every run.
class CountingWindow : public SKLM {
public:
    int runs = 0;
    // The band selection each run sees, read from the controls at the moment of the curve report.
    std::vector<int> bands_seen;
    void report(Stage stage, double factor) override {
        if (stage == Stage::curve) {
            ++runs;
            bands_seen.push_back(read_settings().color_mode);
        }
        SKLM::report(stage, factor);
    }
};

TEST(Controls, StartUpState) {
    auto w = test::shown_window();
    const std::pair<QCheckBox*, bool> boxes[] = {{w->star_protect, true}, {w->desat_stars, false}, {w->enable_color, true},
                                                 {w->enable_curve, true}, {w->enable_sat, false},  {w->enable_bg, false}};
    // The object name in the failure message identifies which box failed.
    for (const auto& [box, checked] : boxes) EXPECT_EQ(box->isChecked(), checked) << box->objectName().toStdString();
    EXPECT_EQ(w->star_protect->text(), "Star Protection");
    EXPECT_EQ(w->desat_stars->text(), "Desaturate Stars");
    EXPECT_EQ(w->enable_color->text(), "Enable Color Balance");
    EXPECT_EQ(w->enable_curve->text(), "Enable Curve");
    EXPECT_EQ(w->enable_sat->text(), "Enable Saturation");
    EXPECT_EQ(w->enable_bg->text(), "Enable Background Neutralization");

    // Each button's id in its group is its position in the row: Low..High are 0..4 and M..B are
    // 0..4.
    const std::tuple<QRadioButton*, const char*, QButtonGroup*, int> radios[] = {
        {w->rb_low, "Low", w->color_mode, 0},  {w->rb_lowmid, "Low-Mid", w->color_mode, 1},
        {w->rb_mid, "Mid", w->color_mode, 2},  {w->rb_midhigh, "Mid-High", w->color_mode, 3},
        {w->rb_high, "High", w->color_mode, 4}, {w->cb_master, "M", w->curve_mode, 0},
        {w->cb_lum, "L", w->curve_mode, 1},    {w->cb_r, "R", w->curve_mode, 2},
        {w->cb_g, "G", w->curve_mode, 3},      {w->cb_b, "B", w->curve_mode, 4}};
    for (const auto& [rb, text, group, id] : radios) {
        EXPECT_EQ(rb->text(), text);
        EXPECT_EQ(group->id(rb), id) << text;
    }
    EXPECT_TRUE(w->rb_mid->isChecked());
    EXPECT_TRUE(w->cb_master->isChecked());
    EXPECT_TRUE(w->color_mode->exclusive());
    EXPECT_EQ(w->color_mode->checkedId(), 2);
    EXPECT_EQ(w->curve_mode->checkedId(), 0);

    // Ranges are in hundredths: curve 50..150 reads as a factor of 0.5..1.5, and background 0..100
    // as 0..1.
    const std::tuple<QLabel*, const char*, QSlider*, int, int, int> sliders[] = {
        {w->r_label, "Cyan/Red: 0", w->r_slider, -50, 50, 0},
        {w->g_label, "Magenta/Green: 0", w->g_slider, -50, 50, 0},
        {w->b_label, "Yellow/Blue: 0", w->b_slider, -50, 50, 0},
        {w->curve_label, "Curve: 1.00", w->curve_slider, 50, 150, 100},
        {w->sat_label, "Saturation: 1.00", w->sat_slider, 0, 200, 100},
        {w->bg_label, "Background Neutralize: 0.00", w->bg_slider, 0, 100, 0}};
    for (const auto& [lab, text, slider, lo, hi, value] : sliders) {
        EXPECT_EQ(lab->text(), text);
        EXPECT_EQ(slider->orientation(), Qt::Horizontal) << text;
        EXPECT_EQ(slider->minimum(), lo) << text;
        EXPECT_EQ(slider->maximum(), hi) << text;
        EXPECT_EQ(slider->value(), value) << text;
    }
    EXPECT_TRUE(w->brand_label->text().contains("Skyloom"));
    EXPECT_EQ(w->brand_label->alignment(), Qt::AlignCenter);
    // The start-up controls must read as a value-initialised ProcessingSettings.
    EXPECT_EQ(w->read_settings(), ProcessingSettings{});
}

// findChild looks widgets up by object name, and the table-driven test below finds every control
// this way, so each name must equal its field's name.
TEST(Controls, EveryWidgetIsFoundByItsFieldName) {
    auto w = test::shown_window();
    for (const char* name : {"brand_label", "star_protect", "desat_stars", "enable_color", "enable_curve", "enable_sat",
                             "enable_bg", "rb_low", "rb_lowmid", "rb_mid", "rb_midhigh", "rb_high", "r_label", "r_slider",
                             "g_label", "g_slider", "b_label", "b_slider", "cb_master", "cb_lum", "cb_r", "cb_g", "cb_b",
                             "curve_label", "curve_slider", "sat_label", "sat_slider", "bg_label", "bg_slider"})
        EXPECT_NE(w->findChild<QWidget*>(name), nullptr) << name;
    EXPECT_NE(w->findChild<QButtonGroup*>("color_mode"), nullptr);
    EXPECT_NE(w->findChild<QButtonGroup*>("curve_mode"), nullptr);
}

TEST(Controls, ColumnOrderAndSpacing) {
    auto w = test::shown_window();
    QLayout* column = w->brand_label->parentWidget()->layout();
    ASSERT_NE(column, nullptr);
    std::vector<std::string> items;
    for (int i = 0; i < column->count(); ++i) {
        QLayoutItem* item = column->itemAt(i);
        // Widgets are recorded by name, nested row layouts by the name of their first widget, and
        // spacers as "stretch" if they expand vertically or as "space" plus their height, so a
        // fixed 30-pixel spacer becomes "space30".
        if (item->widget()) {
            items.push_back(item->widget()->objectName().toStdString());
        } else if (item->layout()) {
            // Assumes every nested row holds a widget first.
            items.push_back("row:" + item->layout()->itemAt(0)->widget()->objectName().toStdString());
        } else if (QSpacerItem* s = item->spacerItem()) {
            items.push_back(s->sizePolicy().verticalPolicy() == QSizePolicy::Expanding
                                ? "stretch"
                                : "space" + std::to_string(s->sizeHint().height()));
        }
    }
    const std::vector<std::string> expected = {
        "brand_label", "space30",      "star_protect", "desat_stars", "enable_color", "enable_curve", "enable_sat",
        "enable_bg",   "space15",      "row:rb_low",   "r_label",     "r_slider",     "g_label",      "g_slider",
        "b_label",     "b_slider",     "space15",      "row:cb_master", "curve_label", "curve_slider", "space15",
        "sat_label",   "sat_slider",   "bg_label",     "bg_slider",   "stretch"};
    EXPECT_EQ(items, expected);
}

// Creation order shows in the order of the column's children and of the
// window's button groups.
TEST(Controls, WidgetsAreCreatedInColumnOrder) {
    // QObject keeps children in the order they were added, so this list shows creation order.
    auto w = test::shown_window();
    std::vector<std::string> widgets;
    for (const QObject* child : w->brand_label->parentWidget()->children())
        if (child->isWidgetType()) widgets.push_back(child->objectName().toStdString());
    const std::vector<std::string> expected = {
        "brand_label", "star_protect", "desat_stars", "enable_color", "enable_curve", "enable_sat", "enable_bg",
        "rb_low",      "rb_lowmid",    "rb_mid",      "rb_midhigh",   "rb_high",     "r_label",    "r_slider",
        "g_label",     "g_slider",     "b_label",     "b_slider",     "cb_master",   "cb_lum",     "cb_r",
        "cb_g",        "cb_b",         "curve_label", "curve_slider", "sat_label",   "sat_slider", "bg_label",
        "bg_slider"};
    EXPECT_EQ(widgets, expected);
    std::vector<std::string> groups;
    // Only direct children are taken, so the two groups appear in the order the window created
    // them.
    for (const QButtonGroup* g : w->findChildren<QButtonGroup*>(Qt::FindDirectChildrenOnly))
        groups.push_back(g->objectName().toStdString());
    EXPECT_EQ(groups, (std::vector<std::string>{"color_mode", "curve_mode"}));
}

// With no image loaded, the curve, saturation and background labels keep their start-up text even
// after their sliders move.
TEST(Controls, ColourLabelsFollowTheirSlidersWhileStageLabelsWaitForAnImage) {
    auto w = test::shown_window();
    w->r_slider->setValue(-20);
    EXPECT_EQ(w->r_label->text(), "Cyan/Red: -20");
    w->g_slider->setValue(35);
    EXPECT_EQ(w->g_label->text(), "Magenta/Green: 35");
    w->b_slider->setValue(-50);
    EXPECT_EQ(w->b_label->text(), "Yellow/Blue: -50");
    w->curve_slider->setValue(120);
    w->sat_slider->setValue(30);
    w->bg_slider->setValue(70);
    EXPECT_EQ(w->curve_label->text(), "Curve: 1.00");
    EXPECT_EQ(w->sat_label->text(), "Saturation: 1.00");
    EXPECT_EQ(w->bg_label->text(), "Background Neutralize: 0.00");
}

TEST(Controls, SlidersStopAtTheirRangeEnds) {
    auto w = test::shown_window();
    // Each slider paired with its settings field and the values its two range ends read as.
    struct Case {
        QSlider* slider;
        double ProcessingSettings::*field;
        double lo, hi;
    };
    for (const Case& c : {Case{w->r_slider, &ProcessingSettings::r, -0.5, 0.5},
                          Case{w->g_slider, &ProcessingSettings::g, -0.5, 0.5},
                          Case{w->b_slider, &ProcessingSettings::b, -0.5, 0.5},
                          Case{w->curve_slider, &ProcessingSettings::gamma, 0.5, 1.5},
                          Case{w->sat_slider, &ProcessingSettings::sat, 0.0, 2.0},
                          Case{w->bg_slider, &ProcessingSettings::strength, 0.0, 1.0}}) {
        // QSlider clamps out-of-range values, so -1000 lands on the minimum; for r_slider that is
        // -50, which reads as -0.5.
        c.slider->setValue(-1000);
        EXPECT_EQ(w->read_settings().*c.field, c.lo) << c.slider->objectName().toStdString();
        c.slider->setValue(1000);
        EXPECT_EQ(w->read_settings().*c.field, c.hi) << c.slider->objectName().toStdString();
    }
    // The label shows the clamped value, 50, not the 1000 asked for.
    EXPECT_EQ(w->r_label->text(), "Cyan/Red: 50");
}

TEST(Controls, ReadSettingsMapsEveryControlToItsField) {
    auto w = test::shown_window();
    w->star_protect->setChecked(false);
    w->desat_stars->setChecked(true);
    w->enable_color->setChecked(false);
    w->enable_curve->setChecked(false);
    w->enable_sat->setChecked(true);
    w->enable_bg->setChecked(true);
    w->rb_midhigh->setChecked(true);
    w->cb_g->setChecked(true);
    w->r_slider->setValue(-7);
    w->g_slider->setValue(13);
    w->b_slider->setValue(29);
    w->curve_slider->setValue(57);
    w->sat_slider->setValue(181);
    w->bg_slider->setValue(33);

    // Every field differs from its default, so a control mapped to the wrong field would show up.
    ProcessingSettings expected;
    expected.star_protect = false;
    expected.desat_stars = true;
    expected.enable_color = false;
    expected.enable_curve = false;
    expected.enable_sat = true;
    expected.enable_bg = true;
    expected.color_mode = band_midhigh;
    expected.curve_mode = curve_g;
    expected.r = -7 / 100.0;
    expected.g = 13 / 100.0;
    expected.b = 29 / 100.0;
    expected.gamma = 57 / 100.0;
    expected.sat = 181 / 100.0;
    expected.strength = 33 / 100.0;
    EXPECT_EQ(w->read_settings(), expected);
}

TEST(Controls, StyleSheetsAreSet) {
    auto w = test::shown_window();
    EXPECT_EQ(w->styleSheet(),
              "QWidget { background-color: #1e1e1e; color: #cccccc; }\n"
              "QPushButton { background-color: #2a2a2a; border: 1px solid #444; padding: 6px; }\n"
              "QPushButton:hover { background-color: #3a3a3a; }\n"
              "QSlider::handle:horizontal { background: #00bcd4; width: 12px; }\n"
              "QRadioButton::indicator:checked { background-color: #00bcd4; }");
    EXPECT_EQ(w->brand_label->styleSheet(), "color: #2ec4c7; font-style: italic; font-size: 16px;");
}

TEST(Controls, EveryControlReprocessesAndARadioSwitchRunsTwiceWithTheNewSelection) {
    test::PngFixture fx(30, 40);
    CountingWindow w;
    w.show();
    w.load_from_path(QString::fromStdString(fx.path));
    // Loading alone runs the pipeline once.
    ASSERT_EQ(w.runs, 1);

    w.bands_seen.clear();
    // A radio switch runs the pipeline twice, once for the old button's uncheck and once for the
    // new button's check, and both runs already see band_high; runs goes from 1 to 3.
    w.rb_high->click();
    EXPECT_EQ(w.runs, 3);
    EXPECT_EQ(w.bands_seen, (std::vector<int>{band_high, band_high}));

    // Each control of the table triggers a run: every slider and switch (the
    // curve stage's switch last), and a radio button.
    int expected = w.runs;
    for (const SliderControl& c : slider_controls) {
        auto* s = w.findChild<QSlider*>(c.name);
        ASSERT_NE(s, nullptr) << c.name;
        // Steps one position inward from the maximum, because setValue past the maximum is
        // clamped, leaves the value unchanged and triggers no run.
        s->setValue(s->value() == s->maximum() ? s->value() - 1 : s->value() + 1);
        EXPECT_EQ(w.runs, ++expected) << c.name;
    }
    for (const SwitchControl& c : switch_controls) {
        // The curve switch is handled last: turning it off ends the curve reports this test
        // counts.
        if (c.field == curve_stage.enabled) continue;
        auto* b = w.findChild<QCheckBox*>(c.name);
        ASSERT_NE(b, nullptr) << c.name;
        b->toggle();
        EXPECT_EQ(w.runs, ++expected) << c.name;
    }
    // A curve-target radio also runs twice, as the band radio did.
    w.cb_lum->click();
    EXPECT_EQ(w.runs, expected += 2);
    w.enable_curve->toggle();  // switched off: the run no longer reaches the curve stage
    EXPECT_EQ(w.runs, expected);
}

// A colour slider's label handler is connected before update_preview, so the
// run already sees the new label.
TEST(Controls, AColourLabelChangesBeforeThePreviewIsRecomputed) {
    test::PngFixture fx(30, 40);
    struct LabelWatcher : SKLM {
        std::vector<std::string> seen;
        void report(Stage stage, double factor) override {
            if (stage == Stage::curve)
                for (QLabel* l : {r_label, g_label, b_label}) seen.push_back(l->text().toStdString());
            SKLM::report(stage, factor);
        }
    } w;
    w.show();
    w.load_from_path(QString::fromStdString(fx.path));
    w.seen.clear();
    w.r_slider->setValue(-9);
    w.g_slider->setValue(4);
    w.b_slider->setValue(50);
    // Each run sees its own slider's new label while later sliders still read as before.
    const std::vector<std::string> expected = {"Cyan/Red: -9", "Magenta/Green: 0", "Yellow/Blue: 0",
                                               "Cyan/Red: -9", "Magenta/Green: 4", "Yellow/Blue: 0",
                                               "Cyan/Red: -9", "Magenta/Green: 4", "Yellow/Blue: 50"};
    EXPECT_EQ(w.seen, expected);
}

// The window's widgets are the table's, and every state of a control reads
// as the settings that the table's batch option gives for it.
TEST(ControlTable, WindowAndBatchOptionsAgree) {
    auto w = test::shown_window();
    EXPECT_EQ(w->read_settings(), control_defaults());
    // "a" and "b" only fill the input and output places the parser requires.
    auto batch = [](const std::string& option, const std::string& value) {
        const cli::ParseResult got = cli::parse_command_line({option, value, "a", "b"});
        EXPECT_TRUE(got.ok()) << got.error;
        return got.command.settings;
    };

    for (const SwitchControl& c : switch_controls) {
        SCOPED_TRACE(c.name);
        auto* box = w->findChild<QCheckBox*>(c.name);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), c.caption);
        EXPECT_EQ(box->isChecked(), c.initial);
        box->toggle();
        // One switch flipped from its start-up state must equal the settings of its option with
        // the opposite word.
        EXPECT_EQ(w->read_settings(), batch(c.option, c.initial ? "off" : "on"));
        // Toggled back so that each comparison involves a single change from the defaults.
        box->toggle();
    }
    for (const RadioRow& row : radio_rows) {
        auto* group = w->findChild<QButtonGroup*>(row.group);
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->checkedId(), row.initial);
        for (std::size_t id = 0; id < row.choices.size(); ++id) {
            const RadioChoice& choice = row.choices[id];
            SCOPED_TRACE(choice.name);
            auto* b = w->findChild<QRadioButton*>(choice.name);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->text(), choice.caption);
            EXPECT_EQ(b->toolTip(), choice.tooltip);
            EXPECT_EQ(group->id(b), static_cast<int>(id));
            // Clicking each choice in turn also checks that the group's id order matches the
            // table.
            b->click();
            EXPECT_EQ(w->read_settings().*row.field, choice.value);
            EXPECT_EQ(w->read_settings(), batch(row.option, choice.word));
        }
        // Restores the row's start-up choice before the next row is tested.
        group->button(row.initial)->click();
    }
    for (const SliderControl& c : slider_controls) {
        SCOPED_TRACE(c.name);
        auto* slider = w->findChild<QSlider*>(c.name);
        auto* label = w->findChild<QLabel*>(c.label_name);
        ASSERT_NE(slider, nullptr);
        ASSERT_NE(label, nullptr);
        // The label text at start-up comes from the table's formatter at the initial position.
        EXPECT_EQ(label->text().toStdString(), slider_label_text(c, c.initial));
        EXPECT_EQ(slider->toolTip(), c.tooltip);
        EXPECT_EQ(slider->minimum(), c.min);
        EXPECT_EQ(slider->maximum(), c.max);
        EXPECT_EQ(slider->value(), c.initial);
        // Only the two range ends are tried; position_text turns each position into the option's
        // value text.
        for (const int position : {c.min, c.max}) {
            slider->setValue(position);
            EXPECT_EQ(w->read_settings(), batch(c.option, position_text(c, position)));
        }
        // Restored, so the final check can confirm that every control is back at its default.
        slider->setValue(c.initial);
    }
    EXPECT_EQ(w->read_settings(), control_defaults());
}

}  // namespace
}  // namespace skyloom
