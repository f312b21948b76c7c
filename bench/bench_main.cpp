// Timings of the pipeline, the preview, loading and saving, on synthetic star
// fields of 1, 24 and 61 megapixels. Every figure is also given as a multiple
// of copying an image of the same size into a buffer that is already there,
// which is about as fast as anything can touch every sample.
//
// "before" runs the straightforward code: the staged pipeline and stage
// functions, the 24-bit preview; "after" runs what the program uses now.

#include <tools/synthetic.hpp>

#include <cli/batch.hpp>
#include <imageio/conversions.hpp>
#include <imageio/load.hpp>
#include <imageio/save.hpp>
#include <imageio/staged_file.hpp>
#include <imageio/staged_io.hpp>
#include <processing/core_blur.hpp>
#include <processing/hsv.hpp>
#include <processing/luma.hpp>
#include <processing/pipeline.hpp>
#include <processing/stages/background.hpp>
#include <processing/stages/color.hpp>
#include <processing/stages/curve.hpp>
#include <processing/stages/saturation.hpp>
#include <ui/preview.hpp>
#include <ui/preview_view.hpp>
#include <ui/sklm.hpp>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QSlider>

#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace skyloom::bench {

// stretch_bench.cpp
void add_stretch_rows();

namespace {

// One size of synthetic field. The name is the last part of every benchmark name, and the table
// and main pick the 24 MP rows by comparing it with "24MP".
struct Size {
    const char* name;
    int rows, cols;
};
// 816x1224 is 998,784 pixels, 4000x6000 is 24,000,000 and 6388x9576 is 61,171,488. The index in
// this array is the size passed to data() and to the loop in main. The growth column of the table
// repeats the last two shapes, so a change here must also be made there.
const Size sizes[] = {{"1MP", 816, 1224}, {"24MP", 4000, 6000}, {"61MP", 6388, 9576}};

// Throws the pipeline's stage timings away, so that process can be timed without printing
// anything.
struct Silent final : StageReporter {
    void report(Stage, double) override {}
};

ProcessingSettings defaults() { return {}; }

// Turns on desaturation, saturation and background on top of the defaults, and gives colour,
// gamma, saturation and strength values away from neutral so that those stages have real work to
// do.
ProcessingSettings everything() {
    ProcessingSettings s;
    s.desat_stars = s.enable_sat = s.enable_bg = true;
    s.r = 0.05, s.g = -0.03, s.b = 0.02, s.gamma = 1.2, s.sat = 1.3, s.strength = 0.6;
    return s;
}

ProcessingSettings unprotected() {
    ProcessingSettings s;
    s.star_protect = false;
    return s;
}

// Only one stage, without the star split: the cost of that stage in the fused pass.
ProcessingSettings only(bool ProcessingSettings::*stage) {
    // Starts from everything() so that the chosen stage keeps its non-neutral parameters. For
    // example, only(&ProcessingSettings::enable_curve) switches off the other three stages and the
    // star split, and keeps gamma 1.2.
    ProcessingSettings s = everything();
    s.star_protect = s.desat_stars = false;
    s.enable_color = s.enable_curve = s.enable_sat = s.enable_bg = false;
    s.*stage = true;
    return s;
}

// The images of every size, made when first asked for and kept, so that the
// runs of all sizes can take turns (about 3 GB).
struct Data {
    // field is the input of most rows. processed holds the default result and is the input of the
    // preview rows. target is allocated and written once, so the copy floor measures only the copy
    // and not allocation or first page faults.
    WorkingImage field, processed, target;
};
// size must be 0, 1 or 2. An empty field means that entry has not been built yet, so each size is
// built once on first use and then shared by all of its rows.
Data& data(int size) {
    static Data all[std::size(sizes)];
    Data& d = all[size];
    if (d.field.empty()) {
        d.field = synthetic::night_sky(sizes[size].rows, sizes[size].cols);
        Silent quiet;
        d.processed = process(d.field, defaults(), quiet);
        d.target = WorkingImage(d.field.size(), d.field.type());
        d.field.copyTo(d.target);
    }
    return d;
}

// Built once, with a random suffix so that two runs at the same time do not share files. main
// removes it at the end.
std::filesystem::path& scratch_dir() {
    static std::filesystem::path dir = [] {
        std::random_device rd;
        auto p = std::filesystem::temp_directory_path() / ("skyloom-bench-" + std::to_string(rd()));
        std::filesystem::create_directories(p);
        return p;
    }();
    return dir;
}

using Body = std::function<void()>;

// Fast figures: ten repetitions of at least 0.3 s each, so that their median
// stands up to the host's moods. Slow ones (seconds a run): a few runs.
void add(const std::string& name, int size, bool slow, std::function<Body(Data&)> make) {
    // make runs outside the timed loop, so all setup work (allocation, clones, writing files,
    // building windows) stays out of the figures.
    auto* b = benchmark::RegisterBenchmark(name.c_str(), [size, slow, make](benchmark::State& state) {
        Body body = make(data(size));
        if (!slow) body();  // warm: the first run finds no memory to reuse
        for (auto _ : state) body();
    });
    // Wall-clock time is used, because CPU time of the calling thread would miss work done on
    // other threads.
    b->Unit(benchmark::kMillisecond)->UseRealTime();
    // A slow row gets three repetitions of exactly one iteration each. The median and cv
    // aggregates of the repetitions are what TableReporter keeps.
    if (slow) b->Repetitions(3)->Iterations(1);
    else b->Repetitions(10)->MinTime(0.3);
}

// What each model of OpenCV's arithmetic buys: the same run with it switched
// off (OpenCV called instead), and an image whose NaN margins (a stacked
// mosaic) send those rows to cvtColor.
void add_model_rows(int size) {
    const std::string at = std::string("/") + sizes[size].name;
    // A model's name, used in the benchmark name, and the switch that turns that model off.
    struct Off {
        const char* name;
        void (*set)(bool);
    };
    for (const Off& o : {Off{"luma", luma::set_disabled}, Off{"hsv", hsv::set_disabled}, Off{"blur", core_blur::set_disabled}}) {
        // The switch is set inside the timed body and reset after it, so every other row still
        // runs with the model on.
        auto* set = o.set;
        add(std::string("process_all_no_") + o.name + at, size, false, [set](Data& d) {
            return [&d, set] {
                Silent quiet;
                set(true);
                benchmark::DoNotOptimize(process(d.field, everything(), quiet));
                set(false);
            };
        });
    }
    // At 24 MP, band is 6000/20 = 300. That gives 300 NaN columns on the left, 300 on the right,
    // and 4000/20 = 200 NaN rows at the top. The clone is made once, in setup.
    add("process_all_nan_margins" + at, size, false, [](Data& d) {
        auto mosaic = std::make_shared<WorkingImage>(d.field.clone());
        const int band = mosaic->cols / 20;
        const cv::Scalar nan = cv::Scalar::all(std::numeric_limits<float>::quiet_NaN());
        (*mosaic)(cv::Rect(0, 0, band, mosaic->rows)).setTo(nan);
        (*mosaic)(cv::Rect(mosaic->cols - band, 0, band, mosaic->rows)).setTo(nan);
        (*mosaic)(cv::Rect(0, 0, mosaic->cols, mosaic->rows / 20)).setTo(nan);
        // The shared_ptr keeps the mosaic alive for as long as the copyable body exists.
        return [mosaic] {
            Silent quiet;
            benchmark::DoNotOptimize(process(*mosaic, everything(), quiet));
        };
    });
}

void add_processing(int size) {
    const std::string at = std::string("/") + sizes[size].name;
    // Its name, "copy/<size>", is the key the table divides every other figure by.
    add("copy" + at, size, false, [](Data& d) { return [&d] { d.field.copyTo(d.target); }; });

    struct Config {
        const char* name;
        ProcessingSettings settings;
    };
    for (const Config& c : {Config{"process_default", defaults()}, Config{"process_all", everything()},
                            Config{"process_unprotected", unprotected()}}) {
        // Copied, because each Config is a temporary that ends with the loop, while the lambdas
        // run later.
        const ProcessingSettings s = c.settings;
        add(c.name + at + "/after", size, false, [s](Data& d) {
            return [&d, s] {
                Silent quiet;
                benchmark::DoNotOptimize(process(d.field, s, quiet));
            };
        });
        // The staged pipeline is slow, so this row gets the three-run mode.
        add(c.name + at + "/before", size, true, [s](Data& d) {
            return [&d, s] {
                Silent quiet;
                benchmark::DoNotOptimize(staged::process(d.field, s, quiet));
            };
        });
    }

    // flag is the stage to enable on its own in the fused pipeline. staged is the single stage
    // function that the "before" row calls.
    struct StageCase {
        const char* name;
        bool ProcessingSettings::*flag;
        WorkingImage (*staged)(WorkingImage&, const ProcessingSettings&, StageReporter&);
    };
    // apply_color takes two arguments, so this lambda gives it the staged signature. The unary +
    // turns the captureless lambda into the function pointer that StageCase stores.
    auto colour = [](WorkingImage& img, const ProcessingSettings& s, StageReporter&) { return apply_color(img, s); };
    for (const StageCase& c : {StageCase{"stage_color", &ProcessingSettings::enable_color, +colour},
                               StageCase{"stage_curve", &ProcessingSettings::enable_curve, apply_curve},
                               StageCase{"stage_saturation", &ProcessingSettings::enable_sat, apply_saturation},
                               StageCase{"stage_background", &ProcessingSettings::enable_bg, apply_background}}) {
        const ProcessingSettings s = only(c.flag);
        add(std::string(c.name) + at + "/after", size, false, [s](Data& d) {
            return [&d, s] {
                Silent quiet;
                benchmark::DoNotOptimize(process(d.field, s, quiet));
            };
        });
        // Copied out of the StageCase, since c is a reference into a temporary initializer list.
        auto* run = c.staged;
        add(std::string(c.name) + at + "/before", size, true, [s, run](Data& d) {
            return [&d, s, run] {
                Silent quiet;
                benchmark::DoNotOptimize(run(d.field, s, quiet));
            };
        });
    }

    add("star_mask" + at + "/after", size, false,
        [](Data& d) { return [&d] { benchmark::DoNotOptimize(get_star_mask(d.field)); }; });
    add("star_mask" + at + "/before", size, true,
        [](Data& d) { return [&d] { benchmark::DoNotOptimize(staged::get_star_mask(d.field)); }; });

    // The model rows are registered only for the 24 MP field.
    if (std::string(sizes[size].name) == "24MP") add_model_rows(size);

    // The size of the area the preview is scaled into.
    const QSize label(1000, 700);
    add("preview" + at + "/after", size, false,
        [label](Data& d) { return [&d, label] { benchmark::DoNotOptimize(preview_pixmap(d.processed, label)); }; });
    add("preview" + at + "/before", size, true,
        [label](Data& d) { return [&d, label] { benchmark::DoNotOptimize(preview_pixmap_staged(d.processed, label)); }; });
}

// A control change as the window makes it, process and then the preview, with
// the preview in Fit and at 100 %, where only the part in view is converted.
void add_refresh(int size) {
    const std::string at = std::string("/") + sizes[size].name;
    for (const bool one_to_one : {false, true})
        add("refresh" + at + (one_to_one ? "/100%" : "/fit"), size, false, [one_to_one](Data& d) {
            // Each setup builds a new window, and the body keeps it alive. The image is set only
            // after the window has been shown and events processed. At 100 %, actual_size switches
            // the preview so that only the part in view is converted.
            auto w = std::make_shared<SKLM>();
            w->show();
            QApplication::processEvents();
            w->set_loaded_image(d.field);
            if (one_to_one) w->preview->actual_size();
            // Only update_preview is timed, which processes and then redraws the preview.
            return [w] { w->update_preview(); };
        });
}

// A window in the state a user reaches: the field loaded from a file.
struct Window {
    SKLM w;
    std::string fits, tiff;
};
// Created on the first call and kept until the process ends. The two files are written from the
// first field passed in. add_files is called only for 24 MP, so every open and apply row shares
// one 24 MP window and its files.
Window& window(Data& d) {
    static Window* win = [&d] {
        auto* x = new Window;
        x->fits = (scratch_dir() / "open.fits").string();
        x->tiff = (scratch_dir() / "open.tif").string();
        write_image_file(x->fits, d.field);
        write_image_file(x->tiff, d.field);
        x->w.resize(1400, 720);
        x->w.show();
        QApplication::processEvents();
        return x;
    }();
    return *win;
}

// The window's opening as it was: the staged readers, heap copies.
void open_before(SKLM& w, const std::string& path, bool fits) {
    WorkingImage img;
    if (fits) img = staged::read_fits(path);
    else img = staged::decoded_to_working(cv::imread(path, cv::IMREAD_UNCHANGED));
    // Two separate clones, into original_image and base_image, followed by a full process and a
    // preview at the label's current size.
    w.original_image = img.clone();
    w.base_image = img.clone();
    Silent quiet;
    w.processed = process(w.base_image, w.read_settings(), quiet);
    w.label->setPixmap(preview_pixmap(w.processed, w.label->size()));
}

// Writing and syncing as many bytes with one write: the floor of a FITS save.
void write_and_sync(const std::string& path, const void* bytes, std::size_t n) {
    // If the file cannot be opened, nothing is timed beyond the failed call. fsync makes the
    // figure include the bytes reaching storage.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const ssize_t written = ::write(fd, bytes, n);
    benchmark::DoNotOptimize(written);
    ::fsync(fd);
    ::close(fd);
}

// A raster save as it was: the conversion on one thread into fresh memory.
void save_raster_before(const std::string& path, const WorkingImage& img, bool sixteen) {
    // The output goes to a staged path. It is committed only when imwrite reports success.
    const cv::Mat out = sixteen ? staged::to_u16(img) : staged::to_u8(img);
    StagedFile staged(path);
    // Created exclusively before the staged path is written.
    staged.create(StagedFile::create_exclusive);
    if (cv::imwrite(staged.path(), out)) staged.commit();
}

void add_files(int size) {
    const std::string at = std::string("/") + sizes[size].name;

    // The window: open, Apply.
    for (const bool fits : {true, false}) {
        const std::string name = fits ? "open_fits" : "open_tiff16";
        add(name + at + "/after", size, true, [fits](Data& d) {
            Window& win = window(d);
            const QString path = QString::fromStdString(fits ? win.fits : win.tiff);
            // The path is converted to QString in setup, so the conversion is not timed.
            return [&win, path] { win.w.load_from_path(path); };
        });
        add(name + at + "/before", size, true, [fits](Data& d) {
            Window& win = window(d);
            const std::string path = fits ? win.fits : win.tiff;
            return [&win, path, fits] { open_before(win.w, path, fits); };
        });
    }
    // The FITS file is loaded in setup, so the timed Apply always has an image and a result to
    // work from.
    add("apply" + at + "/after", size, true, [](Data& d) {
        Window& win = window(d);
        win.w.load_from_path(QString::fromStdString(win.fits));
        return [&win] { win.w.apply_changes(); };
    });
    add("apply" + at + "/before", size, true, [](Data& d) {
        Window& win = window(d);
        win.w.load_from_path(QString::fromStdString(win.fits));
        // Apply done by hand: the current result becomes the new base, which is processed again
        // and previewed.
        return [&win] {
            SKLM& w = win.w;
            w.base_image = w.processed.clone();
            Silent quiet;
            w.processed = process(w.base_image, w.read_settings(), quiet);
            w.label->setPixmap(preview_pixmap(w.processed, w.label->size()));
        };
    });

    // The loaders, and imread alone.
    struct Format {
        const char* name;
        const char* ext;
    };
    for (const Format f : {Format{"fits", ".fits"}, Format{"tiff16", ".tif"}}) {
        const std::string ext = f.ext;
        const bool fits = ext == ".fits";
        add(std::string("load_") + f.name + at + "/after", size, true, [ext](Data& d) {
            // Written only when absent. The scratch directory is new in each process, so the first
            // load row writes the file, and later rows and batch_fits reuse it.
            const std::string path = (scratch_dir() / ("load" + ext)).string();
            if (!std::filesystem::exists(path)) write_image_file(path, d.field);
            return [path] { benchmark::DoNotOptimize(read_image_file(path)); };
        });
        add(std::string("load_") + f.name + at + "/before", size, true, [ext, fits](Data& d) {
            const std::string path = (scratch_dir() / ("load" + ext)).string();
            if (!std::filesystem::exists(path)) write_image_file(path, d.field);
            return [path, fits] {
                if (fits) benchmark::DoNotOptimize(staged::read_fits(path));
                else benchmark::DoNotOptimize(staged::decoded_to_working(cv::imread(path, cv::IMREAD_UNCHANGED)));
            };
        });
    }
    // Reads the same load.tif as load_tiff16, so the two figures can be compared directly.
    add("imread_tiff16" + at, size, true, [](Data& d) {
        const std::string path = (scratch_dir() / "load.tif").string();
        if (!std::filesystem::exists(path)) write_image_file(path, d.field);
        return [path] { benchmark::DoNotOptimize(cv::imread(path, cv::IMREAD_UNCHANGED)); };
    });

    // The savers, and their floors.
    for (const Format f : {Format{"fits", ".fits"}, Format{"tiff16", ".tif"}, Format{"png", ".png"}, Format{"jpeg", ".jpg"}}) {
        const std::string ext = f.ext;
        // Each format has a single save path, which every run overwrites.
        const std::string path = (scratch_dir() / ("save" + ext)).string();
        add(std::string("save_") + f.name + at + "/after", size, true,
            [path](Data& d) { return [&d, path] { benchmark::DoNotOptimize(write_image_file(path, d.field)); }; });
        // FITS has no raster encoder floor. Instead it gets the staged writer and the raw
        // write-and-sync floor, and continue skips the raster rows below.
        if (ext == ".fits") {
            add(std::string("save_") + f.name + at + "/before", size, true,
                [path](Data& d) { return [&d, path] { staged::write_fits(path, d.field); }; });
            add("write_sync" + at, size, true, [path](Data& d) {
                // There are three 32-bit words per pixel. At 24 MP that is 72,000,000 words, or
                // 288,000,000 bytes. The big-endian conversion happens in setup, so only the write
                // and fsync are timed.
                auto planes = std::make_shared<std::vector<std::uint32_t>>(d.field.total() * 3);
                to_big_endian_planes(d.field, planes->data());
                const std::string raw = path + ".raw";
                return [planes, raw] { write_and_sync(raw, planes->data(), planes->size() * sizeof(std::uint32_t)); };
            });
            continue;
        }
        // TIFF is saved with 16-bit samples. PNG and JPEG are saved with 8-bit samples.
        const bool sixteen = ext == ".tif";
        add(std::string("save_") + f.name + at + "/before", size, true,
            [path, sixteen](Data& d) { return [&d, path, sixteen] { save_raster_before(path, d.field, sixteen); }; });
        add(std::string("imwrite_") + f.name + at, size, true, [ext, sixteen](Data& d) {
            // The samples are converted once in setup, so the floor times only the encoder and the
            // file write.
            auto samples = std::make_shared<cv::Mat>(sixteen ? to_u16(d.field) : to_u8(d.field));
            const std::string raw = (scratch_dir() / ("imwrite" + ext)).string();
            return [samples, raw] { benchmark::DoNotOptimize(cv::imwrite(raw, *samples)); };
        });
    }

    // skyloom-batch's work on one file: float FITS in, all stages, FITS out.
    add("batch_fits" + at, size, true, [](Data& d) {
        // Uses the same load.fits as the load rows.
        const std::string in = (scratch_dir() / "load.fits").string();
        if (!std::filesystem::exists(in)) write_image_file(in, d.field);
        cli::Job job;
        job.input = in;
        job.output = (scratch_dir() / "batch-out.fits").string();
        // The job is captured by value, so each run reads the same input and overwrites the same
        // output.
        return [job] { benchmark::DoNotOptimize(cli::run_job(job, everything())); };
    });
}

// ---- the table

const char* const figures[][2] = {
    {"copy", "copy into an allocated buffer (the floor)"},
    {"process_default", "process, default settings"},
    {"process_all", "process, all stages, desaturation, protection"},
    {"process_unprotected", "process, default settings, no star protection"},
    {"stage_color", "colour balance alone"},
    {"stage_curve", "curve alone"},
    {"stage_saturation", "saturation alone"},
    {"stage_background", "background neutralisation alone"},
    {"star_mask", "get_star_mask"},
    {"preview", "preview: 8-bit, pixmap, scaled to 1000x700"},
    {"refresh", "refresh in the window: process and preview, default settings"},
    {"process_all_no_luma", "process, all stages, luminance model off"},
    {"process_all_no_hsv", "process, all stages, HSV model off"},
    {"process_all_no_blur", "process, all stages, blur model off"},
    {"process_all_nan_margins", "process, all stages, NaN margins (mosaic)"},
    {"open_fits", "open float FITS: read, copies, refresh, preview"},
    {"open_tiff16", "open 16-bit TIFF: read, copies, refresh, preview"},
    {"apply", "Apply: copy, refresh, preview"},
    {"load_fits", "load float FITS"},
    {"load_tiff16", "load 16-bit TIFF"},
    {"imread_tiff16", "imread of the 16-bit TIFF alone (floor)"},
    {"save_fits", "save FITS"},
    {"write_sync", "write and sync the same bytes (floor)"},
    {"save_tiff16", "save 16-bit TIFF"},
    {"imwrite_tiff16", "imwrite of the 16-bit samples alone (floor)"},
    {"save_png", "save PNG"},
    {"imwrite_png", "imwrite of the 8-bit samples as PNG (floor)"},
    {"save_jpeg", "save JPEG"},
    {"imwrite_jpeg", "imwrite of the 8-bit samples as JPEG (floor)"},
    {"batch_fits", "skyloom-batch job: float FITS, all stages, to FITS"},
    {"stretch_stats", "automatic stretch: statistics of linear data"},
    {"refresh_linear", "refresh of linear data, default settings"},
    {"refresh_stretched", "the same refresh, stretched view on"},
};

// The median is in milliseconds and cv is a fraction. Both stay NaN until their aggregate arrives,
// and a NaN median hides the cell.
struct Figure {
    double median = NAN, cv = NAN;
};

class TableReporter : public benchmark::ConsoleReporter {
public:
    // The console output is kept unchanged. Only aggregate runs are stored, keyed by the full
    // registered name, for example "process_all/24MP/after".
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Aggregate) continue;
            Figure& f = results_[r.run_name.function_name];
            // The adjusted time is in the row's unit, which is milliseconds for every row here.
            if (r.aggregate_name == "median") f.median = r.GetAdjustedRealTime();
            // The coefficient of variation comes as a fraction, not a time.
            if (r.aggregate_name == "cv") f.cv = r.real_accumulated_time;
        }
    }

    // Prints one Markdown row per figure and variant. A combination with no result at any size
    // prints nothing. For example, "copy" appears only with the empty variant.
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nMilliseconds (median of the runs), in brackets the multiple of the copy of the same size;\n"
                    "+-N%% is the runs' coefficient of variation.\n\n");
        std::printf("| figure | | 1 MP | 24 MP | 61 MP | 61 MP / (61/24 x 24 MP) |\n|---|---|---|---|---|---|\n");
        for (const auto& fig : figures)
            for (const char* variant : {"", "/before", "/after", "/fit", "/100%"}) {
                bool any = false;
                // variant + 1 drops the leading slash, so "/before" appears as "before" in the
                // second column.
                std::string line = std::string("| ") + fig[1] + " | " + (*variant ? variant + 1 : "") + " |";
                double at24 = NAN, at61 = NAN;
                for (const Size& s : sizes) {
                    const auto it = results_.find(std::string(fig[0]) + "/" + s.name + variant);
                    const auto copy = results_.find(std::string("copy/") + s.name);
                    // A size with no result keeps this empty cell, which keeps the columns
                    // aligned.
                    char cell[96] = " |";
                    if (it != results_.end() && !std::isnan(it->second.median)) {
                        any = true;
                        // The same-size copy median is the divisor. The ratio is NaN when that
                        // copy row is missing.
                        const double ratio = copy == results_.end() ? NAN : it->second.median / copy->second.median;
                        // For example, a 120.3 ms median against a 28.6 ms copy with 3 % spread
                        // prints " 120.3 (4.21) +-3% |".
                        std::snprintf(cell, sizeof cell, " %.1f (%.2f) +-%.0f%% |", it->second.median, ratio, 100.0 * it->second.cv);
                        if (std::string(s.name) == "24MP") at24 = it->second.median;
                        if (std::string(s.name) == "61MP") at61 = it->second.median;
                    }
                    line += cell;
                }
                if (!any) continue;
                // The last column is at61 / (at24 × 61,171,488 / 24,000,000), that is at61 / (at24
                // × 2.549). A value of 1.00 means time grows in step with pixels. For example, 100
                // ms at 24 MP and 280 ms at 61 MP give 280 / 254.9 = 1.10.
                const double pixels24 = 4000.0 * 6000.0, pixels61 = 6388.0 * 9576.0;
                char growth[32] = " |";
                if (!std::isnan(at24) && !std::isnan(at61))
                    std::snprintf(growth, sizeof growth, " %.2f |", at61 / (at24 * pixels61 / pixels24));
                std::printf("%s%s\n", line.c_str(), growth);
            }
        std::fflush(stdout);
    }

private:
    // Keyed by full benchmark name. A name repeated in later reports overwrites the earlier
    // values.
    std::map<std::string, Figure> results_;
};

}  // namespace
}  // namespace skyloom::bench

int main(int argc, char** argv) {
    using namespace skyloom::bench;
    // Runs first, so that the benchmark library removes its own flags before QApplication sees the
    // arguments.
    benchmark::Initialize(&argc, argv);
    // The platform must be chosen before QApplication is constructed. A platform already set in
    // the environment is kept.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    // The offscreen platform says so at every change of the window's minimum size.
    static const QtMessageHandler qt_handler = qInstallMessageHandler(nullptr);
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (!text.contains("propagateSizeHints")) qt_handler(type, context, text);
    });

    // Every size gets the processing rows. Only 24 MP also gets the window, file and stretch rows,
    // and these are registered once because the name matches once.
    for (int size = 0; size < 3; ++size) {
        add_processing(size);
        if (std::string(sizes[size].name) == "24MP") {
            add_refresh(size);
            add_files(size);
            add_stretch_rows();
        }
    }
    // Benchmarks run in the order they were registered. The table is printed only after all of
    // them, in Finalize.
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The error_code overload keeps a failed removal from throwing at exit.
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir(), ec);
    return 0;
}
