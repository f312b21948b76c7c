#pragma once

namespace skyloom {

// Ids as the band radio row's button group carries them.
enum TonalBand : int { band_low = 0, band_lowmid = 1, band_mid = 2, band_midhigh = 3, band_high = 4 };

// Ids as the curve-target radio row's button group carries them.
enum CurveTarget : int { curve_master = 0, curve_lum = 1, curve_r = 2, curve_g = 3, curve_b = 4 };

// The control values one processing run uses; field names follow the controls.
struct ProcessingSettings {
    bool star_protect = true;
    bool desat_stars = false;
    bool enable_color = true;
    bool enable_curve = true;
    bool enable_sat = false;
    bool enable_bg = false;
    int color_mode = band_mid;
    int curve_mode = curve_master;
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
    double gamma = 1.0;
    double sat = 1.0;
    double strength = 0.0;

    bool operator==(const ProcessingSettings&) const = default;
};

// One slider's range and start position, in the integer steps the slider holds.
struct SliderRange {
    int min;
    int max;
    int initial;
};

inline constexpr SliderRange colour_slider_range{-50, 50, 0};
inline constexpr SliderRange curve_slider_range{50, 150, 100};
inline constexpr SliderRange sat_slider_range{0, 200, 100};
inline constexpr SliderRange bg_slider_range{0, 100, 0};

// The six sliders' positions, from which the factor fields are derived.
struct SliderValues {
    int r = colour_slider_range.initial;
    int g = colour_slider_range.initial;
    int b = colour_slider_range.initial;
    int curve = curve_slider_range.initial;
    int sat = sat_slider_range.initial;
    int bg = bg_slider_range.initial;

    bool operator==(const SliderValues&) const = default;
};

// A slider factor is its position divided by 100, in double.
inline double slider_factor(int position) { return position / 100.0; }

inline void set_slider_factors(ProcessingSettings& s, const SliderValues& v) {
    s.r = slider_factor(v.r);
    s.g = slider_factor(v.g);
    s.b = slider_factor(v.b);
    s.gamma = slider_factor(v.curve);
    s.sat = slider_factor(v.sat);
    s.strength = slider_factor(v.bg);
}

enum class Stage { curve, saturation, background };

// Receives the factor a stage uses, as that stage's first step.
class StageReporter {
public:
    virtual ~StageReporter() = default;
    virtual void report(Stage stage, double factor) = 0;
};

}  // namespace skyloom
