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

// The adjustment stages, in pipeline order: the one name of each, in
// stage_table's order.
enum class Stage { color, curve, saturation, background };

// Receives the factor a stage uses, as that stage's first step.
class StageReporter {
public:
    virtual ~StageReporter() = default;
    virtual void report(Stage stage, double factor) = 0;
};

}  // namespace skyloom
