/*
 * Turns the control tables into settings and text. Defaults come from each switch's and radio
 * row's initial state and from the sliders' initial positions turned into factors, and
 * set_slider_factors is the one path from slider positions to factor fields. position_text formats
 * a position as its label shows it. apply_description walks column_order and names each control by
 * its batch option and value, recovering slider positions from the stored factors.
 */
#include "controls.hpp"

#include <cmath>

namespace skyloom {

int RadioRow::value_of(int id) const {
    // Any id outside the row's choices, including -1, gives -1; for the band row, id 2 gives
    // band_mid.
    return id >= 0 && id < static_cast<int>(choices.size()) ? choices[static_cast<std::size_t>(id)].value : -1;
}

SliderValues::SliderValues() {
    // Each table entry points at its own member, so all six positions start at the table's initial
    // values.
    for (const SliderControl& c : slider_controls) this->*c.position = c.initial;
}

ProcessingSettings control_defaults() {
    ProcessingSettings s;
    for (const SwitchControl& c : switch_controls) s.*c.field = c.initial;
    // initial is a button index, not a settings value, so value_of maps it: the band row's 2
    // becomes band_mid.
    for (const RadioRow& row : radio_rows) s.*row.field = row.value_of(row.initial);
    set_slider_factors(s, SliderValues());
    return s;
}

void set_slider_factors(ProcessingSettings& s, const SliderValues& v) {
    for (const SliderControl& c : slider_controls) s.*c.factor = slider_factor(v.*c.position);
}

std::string position_text(const SliderControl& c, int position) {
    if (c.shows_steps()) return std::to_string(position);
    // Two decimals from the integer itself, as QString::number(f, 'f', 2) shows position / 100.
    const int a = position < 0 ? -position : position;
    std::string text = position < 0 ? "-" : "";
    // The padding covers remainders under 10: -5 gives a = 5 and "-0.05", while 135 gives "1.35".
    text.append(std::to_string(a / 100)).append(a % 100 < 10 ? ".0" : ".").append(std::to_string(a % 100));
    return text;
}

std::string slider_label_text(const SliderControl& c, int position) {
    return std::string(c.caption) + ": " + position_text(c, position);
}

std::string apply_description(const ProcessingSettings& settings) {
    std::string text = "Skyloom: Apply";
    for (const ColumnItem& item : column_order) {
        const auto i = static_cast<std::size_t>(item.index);
        switch (item.kind) {
        case ControlKind::check_box: {
            const SwitchControl& c = switch_controls[i];
            text.append(" ").append(c.option).append(settings.*c.field ? " on" : " off");
            break;
        }
        case ControlKind::radio_row: {
            const RadioRow& row = radio_rows[i];
            // "?" stays when no choice of the row holds the field's value.
            const char* word = "?";
            for (const RadioChoice& choice : row.choices)
                if (choice.value == settings.*row.field) word = choice.word;
            text.append(" ").append(row.option).append(" ").append(word);
            break;
        }
        case ControlKind::slider: {
            const SliderControl& c = slider_controls[i];
            // The factor is a position / 100, so the position comes back exactly.
            const int position = static_cast<int>(std::lround(settings.*c.factor * 100.0));
            text.append(" ").append(c.option).append(" ").append(position_text(c, position));
            break;
        }
        }
    }
    return text;
}

}  // namespace skyloom
