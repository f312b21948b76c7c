#pragma once

#include "../imageio/origin.hpp"
#include "../processing/control_values.hpp"
#include "../processing/image.hpp"
#include "../processing/settings.hpp"
#include "guard.hpp"
#include "history.hpp"

#include <QMainWindow>

#include <cstdint>
#include <string>
#include <utility>

class QButtonGroup;
class QCheckBox;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QPushButton;
class QRadioButton;
class QSlider;
class QVBoxLayout;

namespace skyloom {

struct SliderControl;
class MessageLabel;
class PreviewView;

// The one main window: holds the loaded, committed and processed images, the
// preview, the button row and the control column.
class SKLM : public QMainWindow, public StageReporter {
    Q_OBJECT

public:
    explicit SKLM(QWidget* parent = nullptr);

    // Stores a copy of img as base_image, original_image sharing it until a
    // commit, and what the file was as origin, then refreshes.
    void set_loaded_image(const WorkingImage& img, ImageOrigin from = {});
    // The same for an image the caller no longer needs: held by no one else,
    // it becomes base_image itself.
    void set_loaded_image(WorkingImage&& img, ImageOrigin from = {});
    // Reads the settings of the next processing run from the controls.
    ProcessingSettings read_settings() const;
    // Reads and hands over the file at path, as Load Image does after its dialog.
    void load_from_path(const QString& path);
    // The same for a name as the file system holds it (any bytes).
    void load_from_name(const std::string& name);
    // Writes base_image to path, as Save Image does after its dialog; true when written.
    bool save_to_path(const QString& path);
    // The controls as they stand, and set all at once with one refresh.
    ControlValues control_values() const;
    void set_control_values(const ControlValues& v);
    // What Ctrl+Shift+E and Ctrl+Shift+I do after their dialogs; true when done.
    bool export_settings_to(const QString& path);
    bool import_settings_from(const QString& path);

    void report(Stage stage, double factor) override;

public slots:
    void load_image();
    void save_image();
    void toggle_view();
    void apply_changes();
    void reset_image();
    void update_preview();
    // Ctrl+Z, and Ctrl+Shift+Z or Ctrl+Y: the previous or next committed image.
    void undo_step();
    void redo_step();
    // Ctrl+Shift+E and Ctrl+Shift+I: the controls to and from a settings file.
    void export_settings();
    void import_settings();
    // Ctrl+Shift+T: the automatic stretch of the committed image, committed as
    // a step of its own like Apply; the stretched view then goes off.
    void stretch_image();

public:
    // State, in the order it is initialised.
    WorkingImage original_image;
    WorkingImage base_image;
    WorkingImage processed;
    bool show_processed = true;

    QLabel* label = nullptr;
    // Zoom, position and star-mask overlay of the label's picture.
    PreviewView* preview = nullptr;
    QPushButton* load_btn = nullptr;
    QPushButton* save_btn = nullptr;
    QPushButton* toggle_btn = nullptr;
    QPushButton* apply_btn = nullptr;
    QPushButton* reset_btn = nullptr;

    // Control column.
    QLabel* brand_label = nullptr;
    QCheckBox* star_protect = nullptr;
    QCheckBox* desat_stars = nullptr;
    QCheckBox* enable_color = nullptr;
    QCheckBox* enable_curve = nullptr;
    QCheckBox* enable_sat = nullptr;
    QCheckBox* enable_bg = nullptr;
    QRadioButton* rb_low = nullptr;
    QRadioButton* rb_lowmid = nullptr;
    QRadioButton* rb_mid = nullptr;
    QRadioButton* rb_midhigh = nullptr;
    QRadioButton* rb_high = nullptr;
    QButtonGroup* color_mode = nullptr;
    QLabel* r_label = nullptr;
    QSlider* r_slider = nullptr;
    QLabel* g_label = nullptr;
    QSlider* g_slider = nullptr;
    QLabel* b_label = nullptr;
    QSlider* b_slider = nullptr;
    QRadioButton* cb_master = nullptr;
    QRadioButton* cb_lum = nullptr;
    QRadioButton* cb_r = nullptr;
    QRadioButton* cb_g = nullptr;
    QRadioButton* cb_b = nullptr;
    QButtonGroup* curve_mode = nullptr;
    QLabel* curve_label = nullptr;
    QSlider* curve_slider = nullptr;
    QLabel* sat_label = nullptr;
    QSlider* sat_slider = nullptr;
    QLabel* bg_label = nullptr;
    QSlider* bg_slider = nullptr;

    // Undo, redo and the unsaved state; the failure line over the preview.
    ImageHistory history;
    // What the loaded file was; replaced by every load.
    ImageOrigin origin;
    MessageLabel* message_label = nullptr;

protected:
    // A single local image file dropped on the window loads as Load Image would.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    // Asks before a committed image that no save has written is lost.
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* build_controls();
    std::pair<QSlider*, QLabel*> create_slider(const SliderControl& c);
    void wire_controls();
    void set_control_tooltips();
    void apply_style();
    // Shortcuts, tooltips and drops: additions that change nothing else.
    void add_conveniences();

    // Every action's guard also shows its failure line over the preview.
    template <class F>
    void guarded(const char* action, F&& f) noexcept {
        show_failure(skyloom::guarded(action, std::forward<F>(f)));
    }
    void show_failure(const std::string& line);
    // Apply, Reset and the stretch: img becomes base_image, sharing its
    // memory; `what` made it of the one replaced, and is the undo step.
    void commit(const WorkingImage& img, Step what);
    // Save Image's dialog and the save; true when the file was written.
    bool save_with_dialog();
    bool confirm_close();

    // What processed was made with and from: Apply records these settings
    // as its step when processed comes from the image now committed.
    ProcessingSettings processed_settings;
    std::uint64_t processed_state = 0;
};

}  // namespace skyloom
