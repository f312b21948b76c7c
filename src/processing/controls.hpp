#pragma once

// Every control of the window's column, as data: its widget names, caption,
// range, start state, the ProcessingSettings field it sets, its tooltip and
// its skyloom-batch option. The column and its wiring, read_settings, the
// batch tool's options and help text are made from these tables, and the
// tests hold the manual page to them, so that a control is changed in one
// place. No Qt here: the batch tool reads the tables too.

#include "settings.hpp"

#include <optional>
#include <span>
#include <string>

namespace skyloom {

// A check box: a stage or star switch. Its batch option takes on or off.
struct SwitchControl {
    const char* name;  // the window's field and the widget's object name
    const char* caption;
    bool initial;
    bool ProcessingSettings::*field;
    const char* option;
    const char* help;  // the option's text in --help; "{default}" becomes on or off
};

// One button of a radio row.
struct RadioChoice {
    const char* name;
    const char* caption;
    int value;         // what the row's settings field holds while this button is checked
    const char* word;  // the batch option's value for it, letter case ignored
    const char* tooltip;
};

// A row of radio buttons in one exclusive group. A button's group id is its
// index in `choices`, never its settings value: the row maps one to the other.
struct RadioRow {
    const char* group;  // the window's QButtonGroup field and object name
    std::span<const RadioChoice> choices;
    int initial;  // index of the button checked at start
    int ProcessingSettings::*field;
    const char* option;
    const char* metavar;
    // "{default}" becomes the word of the initial choice, "{choices}" all
    // words as "a, b or c".
    const char* help;

    // The settings value for a group's checked id; -1 (nothing checked) stays -1.
    int value_of(int id) const;
};

// The six sliders' positions, from which the factor fields are derived; they
// start where the table's sliders start.
struct SliderValues {
    int r, g, b, curve, sat, bg;

    SliderValues();
    bool operator==(const SliderValues&) const = default;
};

// A horizontal slider with its label above it. The position is an integer
// step; the settings field gets slider_factor(position). Where a stage reports
// the factor, the label shows that report with two decimals and the batch
// option takes that decimal; otherwise the label follows the slider in whole
// steps and the option takes the step.
struct SliderControl {
    const char* name;
    const char* label_name;
    const char* caption;  // the label's text before ": " and the value
    int min, max, initial;
    int SliderValues::*position;
    double ProcessingSettings::*factor;
    std::optional<Stage> reported_by;
    const char* tooltip;
    const char* option;
    const char* help;  // "{range}" and "{default}" become the values the label would show

    bool shows_steps() const { return !reported_by; }
};

// A slider factor is its position divided by 100, in double.
inline double slider_factor(int position) { return position / 100.0; }

// The tooltips name the luminance range where each band's weight is not zero.
inline constexpr RadioChoice band_choices[] = {
    {"rb_low", "Low", band_low, "low", "Band for colour, curve and saturation: luminance 0 to 0.2, strongest at black"},
    {"rb_lowmid", "Low-Mid", band_lowmid, "low-mid",
     "Band for colour, curve and saturation: luminance 0 to 0.5, strongest at 0.25"},
    {"rb_mid", "Mid", band_mid, "mid", "Band for colour, curve and saturation: luminance 0.25 to 0.75, strongest at 0.5"},
    {"rb_midhigh", "Mid-High", band_midhigh, "mid-high",
     "Band for colour, curve and saturation: luminance 0.5 to 1, strongest at 0.75"},
    {"rb_high", "High", band_high, "high", "Band for colour, curve and saturation: luminance 0.8 to 1, strongest at white"},
};

inline constexpr RadioChoice curve_target_choices[] = {
    {"cb_master", "M", curve_master, "M", "Curve acts on all three channels as a contrast S-curve"},
    {"cb_lum", "L", curve_lum, "L", "Curve acts on luminance as a gamma, keeping each pixel's hue"},
    {"cb_r", "R", curve_r, "R", "Curve acts on the red channel only, as a gamma"},
    {"cb_g", "G", curve_g, "G", "Curve acts on the green channel only, as a gamma"},
    {"cb_b", "B", curve_b, "B", "Curve acts on the blue channel only, as a gamma"},
};

inline constexpr SwitchControl switch_controls[] = {
    {"star_protect", "Star Protection", true, &ProcessingSettings::star_protect, "--star-protection",
     "split the stars off and leave them untouched ({default})"},
    {"desat_stars", "Desaturate Stars", false, &ProcessingSettings::desat_stars, "--desaturate-stars",
     "turn the protected stars grey ({default})"},
    {"enable_color", "Enable Color Balance", true, &ProcessingSettings::enable_color, "--color",
     "colour balance stage ({default})"},
    {"enable_curve", "Enable Curve", true, &ProcessingSettings::enable_curve, "--curve", "curve stage ({default})"},
    {"enable_sat", "Enable Saturation", false, &ProcessingSettings::enable_sat, "--saturation",
     "saturation stage ({default})"},
    {"enable_bg", "Enable Background Neutralization", false, &ProcessingSettings::enable_bg, "--background",
     "background neutralisation stage ({default})"},
};

inline constexpr RadioRow radio_rows[] = {
    {"color_mode", band_choices, 2, &ProcessingSettings::color_mode, "--band", "BAND",
     "tonal band for colour balance, curve and\nsaturation: {choices}\n({default})"},
    {"curve_mode", curve_target_choices, 0, &ProcessingSettings::curve_mode, "--curve-target", "T",
     "M (all channels, contrast), L (luminance), R, G\nor B (one channel, gamma) ({default})"},
};

// The three colour sliders share one description, written across their lines.
inline constexpr SliderControl slider_controls[] = {
    {"r_slider", "r_label", "Cyan/Red", -50, 50, 0, &SliderValues::r, &ProcessingSettings::r, std::nullopt,
     "Shifts the band toward red (right) or cyan (left)", "--cyan-red",
     "colour balance, an integer from {range} ({default});"},
    {"g_slider", "g_label", "Magenta/Green", -50, 50, 0, &SliderValues::g, &ProcessingSettings::g, std::nullopt,
     "Shifts the band toward green (right) or magenta (left)", "--magenta-green",
     "negative values move toward the first colour of"},
    {"b_slider", "b_label", "Yellow/Blue", -50, 50, 0, &SliderValues::b, &ProcessingSettings::b, std::nullopt,
     "Shifts the band toward blue (right) or yellow (left)", "--yellow-blue", "the name, positive ones toward the second"},
    {"curve_slider", "curve_label", "Curve", 50, 150, 100, &SliderValues::curve, &ProcessingSettings::gamma, Stage::curve,
     "Curve in the band: above 1.00 more contrast (M) or brighter (L, R, G, B)", "--curve-factor",
     "curve factor, {range} ({default})"},
    {"sat_slider", "sat_label", "Saturation", 0, 200, 100, &SliderValues::sat, &ProcessingSettings::sat,
     Stage::saturation, "Saturation in the band: 0.00 grey, 1.00 unchanged, 2.00 twice as strong",
     "--saturation-factor", "saturation factor, {range} ({default})"},
    {"bg_slider", "bg_label", "Background Neutralize", 0, 100, 0, &SliderValues::bg, &ProcessingSettings::strength,
     Stage::background, "Pulls the colour cast of dark areas toward grey: 0.00 not at all, 1.00 fully",
     "--background-factor", "background neutralisation strength, {range}\n({default})"},
};

enum class ControlKind { check_box, radio_row, slider };

// The column from top to bottom, by kind and index into that kind's table.
// A new group is set apart from the one above it.
struct ColumnItem {
    ControlKind kind;
    int index;
    bool new_group = false;
};

inline constexpr ColumnItem column_order[] = {
    {ControlKind::check_box, 0, true}, {ControlKind::check_box, 1}, {ControlKind::check_box, 2},
    {ControlKind::check_box, 3},       {ControlKind::check_box, 4}, {ControlKind::check_box, 5},
    {ControlKind::radio_row, 0, true}, {ControlKind::slider, 0},    {ControlKind::slider, 1},
    {ControlKind::slider, 2},          {ControlKind::radio_row, 1, true}, {ControlKind::slider, 3},
    {ControlKind::slider, 4, true},    {ControlKind::slider, 5},
};

// Every field from the controls' start states: what the window reads at start
// and what the batch tool starts from.
ProcessingSettings control_defaults();

void set_slider_factors(ProcessingSettings& s, const SliderValues& v);

// A slider position as its label shows it: "-20" in steps, "1.35" as a factor.
std::string position_text(const SliderControl& c, int position);
// The label's text at a position, e.g. "Cyan/Red: 0" or "Curve: 1.00".
std::string slider_label_text(const SliderControl& c, int position);

// An Apply with settings as a FITS HISTORY line names it: every control as
// its skyloom-batch option and value, in column order.
std::string apply_description(const ProcessingSettings& settings);

}  // namespace skyloom
