#include "sklm.hpp"

#include "../processing/buffer_pool.hpp"
#include "../processing/controls.hpp"
#include "../processing/pipeline.hpp"
#include "../processing/stretch.hpp"
#include "guard.hpp"
#include "message_label.hpp"
#include "overlays.hpp"
#include "preview_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <stdexcept>

namespace skyloom {

namespace {

QPushButton* make_button(const QString& text, const char* name, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    return b;
}

}  // namespace

SKLM::SKLM(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle("Orrin - Skyloom (SKLM)");
    resize(1400, 720);

    label = new QLabel(this);
    label->setObjectName("label");
    label->setAlignment(Qt::AlignCenter);
    message_label = new MessageLabel(label);
    preview = new PreviewView(label, this);
    connect(preview, &PreviewView::failed, this, [this](const std::string& line) { show_failure(line); });

    load_btn = make_button("Load Image", "load_btn", this);
    connect(load_btn, &QPushButton::clicked, this, &SKLM::load_image);
    save_btn = make_button("Save Image", "save_btn", this);
    connect(save_btn, &QPushButton::clicked, this, &SKLM::save_image);
    toggle_btn = make_button("Show Original", "toggle_btn", this);
    connect(toggle_btn, &QPushButton::clicked, this, &SKLM::toggle_view);
    apply_btn = make_button("Apply", "apply_btn", this);
    connect(apply_btn, &QPushButton::clicked, this, &SKLM::apply_changes);
    reset_btn = make_button("Reset", "reset_btn", this);
    connect(reset_btn, &QPushButton::clicked, this, &SKLM::reset_image);

    QWidget* column = build_controls();
    wire_controls();

    auto* scroll = new QScrollArea;
    scroll->setObjectName("scroll");
    scroll->setWidgetResizable(true);
    scroll->setWidget(column);

    auto* file_buttons = new QHBoxLayout;
    file_buttons->addWidget(load_btn);
    file_buttons->addWidget(save_btn);
    auto* view_buttons = new QHBoxLayout;
    view_buttons->addWidget(toggle_btn);
    view_buttons->addWidget(apply_btn);
    view_buttons->addWidget(reset_btn);
    auto* button_row = new QHBoxLayout;
    button_row->addLayout(file_buttons);
    button_row->addStretch();
    button_row->addLayout(view_buttons);

    auto* image_area = new QVBoxLayout;
    image_area->addWidget(label, 1);
    image_area->addLayout(button_row);

    auto* central = new QWidget;
    central->setObjectName("central");
    auto* columns = new QHBoxLayout(central);
    columns->addWidget(scroll, 3);
    columns->addLayout(image_area, 7);
    setCentralWidget(central);

    apply_style();
    add_conveniences();
    preview->add_actions(this);
    // Fitted while the user picks a file.
    prepare_process();
}

void SKLM::set_loaded_image(const WorkingImage& img, ImageOrigin from) {
    // The caller keeps its image, and may change it: the window's is a copy.
    set_loaded_image(pool::copy_of(img), std::move(from));
}

void SKLM::set_loaded_image(WorkingImage&& img, ImageOrigin from) {
    // The images held for the last one go first, so that their memory can
    // serve this one; processed stays until the refresh replaces it.
    preview->release();
    history.start();
    origin = std::move(from);
    preview->set_origin(origin);
    original_image.release();
    base_image.release();
    // What the pool kept for an image of another size goes back to the system.
    pool::serve_image(img.rows, img.cols);
    // The decoded image itself becomes the committed one, without a copy.
    base_image = held_alone(img) ? std::move(img) : pool::copy_of(img);
    img.release();
    // Both are only read until a commit replaces base_image (nothing writes
    // into a committed image), so the loaded image shares its memory.
    original_image = base_image;
    preview->reset_to_fit();
    update_preview();
}

void SKLM::update_preview() {
    guarded("update_preview", [&] {
        if (base_image.empty()) return;
        const ProcessingSettings settings = read_settings();
        // The histogram's counts of the result come with the run, at no
        // extra pass; the base view's are the committed image's, kept.
        Histogram counts;
        const bool gather = show_processed && preview->histogram()->wants_gathered();
        // The last result's memory takes the new one when nothing else holds
        // it, so that a slider move takes no fresh memory. Kept if the run
        // refuses the settings; lost only to a failure in mid-run.
        preview->let_go(processed);
        WorkingImage last = std::move(processed);
        try {
            processed = process(base_image, settings, *this, {gather ? &counts : nullptr, &last});
        } catch (...) {
            processed = std::move(last);
            preview->show(processed.empty() || !show_processed ? base_image : processed, base_image,
                          processed_settings.star_protect);
            throw;
        }
        processed_settings = settings;
        processed_state = history.state();
        preview->show(show_processed ? processed : base_image, base_image, settings.star_protect, gather ? &counts : nullptr);
    });
}

void SKLM::toggle_view() {
    guarded("toggle_view", [&] {
        show_processed = !show_processed;
        toggle_btn->setText(show_processed ? "Show Original" : "Show Processed");
        update_preview();
    });
}

void SKLM::apply_changes() {
    guarded("apply_changes", [&] {
        if (processed.empty()) return;
        // A result of an earlier image (its refresh failed since) cannot be replayed: its pixels are the step.
        if (processed_state == history.state())
            commit(processed, step::Apply{processed_settings});
        else
            commit(processed, step::Image{processed, processed_settings});
        update_preview();
    });
}

void SKLM::reset_image() {
    guarded("reset_image", [&] {
        if (original_image.empty()) return;
        commit(original_image, step::Reset{});
        update_preview();
    });
}

void SKLM::stretch_image() {
    guarded("stretch_image", [&] {
        if (base_image.empty()) return;
        const StretchParams p = stretch_params(base_image);
        if (!p.valid) throw std::runtime_error("nothing to stretch: the image's median is not that of linear data");
        commit(apply_stretch(base_image, p), step::Stretch{p});
        preview->set_stretch(false);
        update_preview();
    });
}

}  // namespace skyloom
