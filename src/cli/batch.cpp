#include "batch.hpp"

#include "cpus.hpp"
#include "file_list.hpp"
#include "manifest.hpp"

#include "../imageio/input_file.hpp"
#include "../imageio/load.hpp"
#include "../imageio/one_line.hpp"
#include "../imageio/fits_header.hpp"
#include "../imageio/save.hpp"
#include "../processing/pipeline.hpp"
#include "../processing/stretch.hpp"

#include <opencv2/core/utility.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <new>
#include <optional>
#include <ostream>
#include <unordered_map>
#include <utility>

namespace skyloom::cli {

namespace fs = std::filesystem;

namespace {

// What tells two names apart as files: the device and inode of an existing
// file (so links to the same file agree), else the path with every existing
// part resolved.
std::string file_identity(const std::string& path) {
    // (Built with append: GCC 12 warns falsely about "x" + std::string.)
    std::string id;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        id.append("inode ").append(std::to_string(st.st_dev)).append(":").append(std::to_string(st.st_ino));
        return id;
    }
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec);
    if (ec) return id.append("path ").append(path);
    const fs::path resolved = fs::weakly_canonical(p, ec);
    return id.append("path ").append((ec ? p.lexically_normal() : resolved).string());
}

bool starts_with_name(const std::string& path, const std::string& what) {
    return what.compare(0, path.size() + 2, path + ": ") == 0;
}

// The file, shown, in front of the cause; a message that already names it
// in front keeps only its cause.
std::string naming(const std::string& path, const std::string& what) {
    return shown(path) + ": " + one_line(starts_with_name(path, what) ? what.substr(path.size() + 2) : what);
}

// The loader's and writer's messages name a file in front already (the
// writer's may name the file a link points to).
std::string own_message(const std::string& path, const std::string& what) {
    return starts_with_name(path, what) ? naming(path, what) : one_line(what);
}

// While alive, whatever the image libraries print on standard error (libpng,
// libtiff, OpenCV's log) is held back, so that each file still gets one line;
// on a failure it can become part of that line.
class HeldStderr {
public:
    HeldStderr() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = file_ ? ::dup(2) : -1;
        if (saved_ >= 0 && ::dup2(::fileno(file_), 2) < 0) {
            ::close(saved_);
            saved_ = -1;
        }
    }
    ~HeldStderr() {
        release();
        if (file_) std::fclose(file_);
    }
    HeldStderr(const HeldStderr&) = delete;
    HeldStderr& operator=(const HeldStderr&) = delete;

    // Puts standard error back and returns what was held, on one line.
    std::string release() {
        if (saved_ < 0) return {};
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
        std::string text;
        std::rewind(file_);
        char buf[512];
        for (std::size_t n; text.size() < 4096 && (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text.append(buf, n);
        std::string line;
        for (char c : text) {
            const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
            if (space && (line.empty() || line.back() == ' ')) continue;
            line += space ? ' ' : c;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (line.size() > 300) line = line.substr(0, 297) + "...";
        return line;
    }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

class Silent final : public StageReporter {
public:
    void report(Stage, double) override {}
};

// Spells out the failures that read_image_file cannot tell apart on the raster
// route (a missing file and an undecodable one both give nothing).
std::string input_problem(const std::string& path) {
    const InputFile in(path);
    return in.state() == InputFile::State::open ? std::string() : naming(path, in.problem());
}

}  // namespace

std::vector<Job> plan_jobs(const Command& cmd) {
    std::vector<Job> jobs;
    const std::string ext = format_extension(cmd.format);
    for (const std::string& in : cmd.inputs) {
        Job j;
        j.input = in;
        j.output = cmd.many() ? (fs::path(cmd.output_dir) / (fs::path(in).stem().string() + ext)).string() : cmd.output;
        jobs.push_back(std::move(j));
    }

    std::unordered_map<std::string, std::size_t> input_ids;
    for (std::size_t k = 0; k < jobs.size(); ++k) input_ids.emplace(file_identity(jobs[k].input), k);
    std::unordered_map<std::string, std::vector<std::size_t>> by_output;
    std::vector<std::string> output_ids;
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        output_ids.push_back(file_identity(jobs[k].output));
        by_output[output_ids.back()].push_back(k);
    }

    for (std::size_t k = 0; k < jobs.size(); ++k) {
        Job& j = jobs[k];
        // Writing over an input would destroy it, for this job or for a later one.
        if (input_ids.count(output_ids[k])) {
            j.refusal = shown(j.input) + ": the output " + shown(j.output) + " is one of the inputs";
            continue;
        }
        // Whichever went second would replace the first one's result.
        const std::vector<std::size_t>& sharing = by_output[output_ids[k]];
        if (sharing.size() > 1) {
            const std::size_t other = sharing[0] == k ? sharing[1] : sharing[0];
            j.refusal = shown(j.input) + ": the output " + shown(j.output) + " is also the output of " + shown(jobs[other].input);
        }
    }
    return jobs;
}

namespace {

std::string run_job_quietly(const Job& job, const ProcessingSettings& settings, bool stretch) {
    const std::string* concerned = &job.output;
    try {
        // An output nobody can write is refused before the input is read.
        require_known_extension(job.output);

        concerned = &job.input;
        // Fitted while the file is read.
        prepare_process();
        ImageOrigin origin;
        std::optional<WorkingImage> img = read_image_file(job.input, origin);
        if (!img) return naming(job.input, "not an image the decoder can read");
        // The window's steps: the stretch (when it applies), then one Apply.
        std::vector<std::string> steps;
        if (stretch) {
            const StretchParams p = stretch_params(*img);
            if (p.valid) {
                img = apply_stretch(*img, p);
                steps.push_back(stretch_description(p));
            }
        }
        Silent quiet;
        // In place, and the 8- or 16-bit samples written over it: one image's memory.
        process_in_place(*img, settings, quiet);
        steps.push_back(apply_description(settings));

        concerned = &job.output;
        const FitsHeader header = saved_fits_header(origin, steps);
        const SaveOutcome saved = write_image_file_consuming(job.output, std::move(*img), origin.fits ? &header : nullptr);
        if (!saved.written) return naming(job.output, saved.problem);
    } catch (const LoadError& e) {
        return own_message(*concerned, e.what());
    } catch (const SaveError& e) {
        return own_message(*concerned, e.what());
    } catch (const std::bad_alloc&) {
        return naming(*concerned, "not enough memory");
    } catch (const std::exception& e) {  // cv::Exception included
        return naming(*concerned, e.what());
    }
    return {};
}

}  // namespace

std::string run_job(const Job& job, const ProcessingSettings& settings, bool stretch) {
    if (std::string problem = input_problem(job.input); !problem.empty()) return problem;
    std::error_code ec;
    if (fs::is_directory(job.output, ec)) return naming(job.output, "is a directory");

    HeldStderr held;
    std::string problem = run_job_quietly(job, settings, stretch);
    const std::string said = held.release();
    if (!problem.empty() && !said.empty()) problem += " (" + one_line(said) + ")";
    return problem;
}

int run_batch(const Command& given, std::ostream& err) {
    if (given.many()) {
        std::error_code ec;
        const fs::file_status st = fs::status(given.output_dir, ec);
        if (!fs::is_directory(st)) {
            err << "skyloom-batch: error: --output-dir " << shown(given.output_dir) << ": "
                << (fs::exists(st) ? "not a directory" : "no such directory") << std::endl;
            return 2;
        }
    }
    Command cmd = given;
    if (!cmd.files_from.empty()) {
        FileList list = read_file_list(cmd.files_from, cmd.null_separated);
        if (!list.error.empty()) {
            err << "skyloom-batch: error: " << list.error << std::endl;
            return 2;
        }
        cmd.inputs.insert(cmd.inputs.end(), list.names.begin(), list.names.end());
    }
    Manifest manifest;
    if (!cmd.manifest.empty()) {
        if (std::string problem = manifest.open(cmd.manifest); !problem.empty()) {
            err << "skyloom-batch: error: " << problem << std::endl;
            return 2;
        }
    }
    // The results do not depend on it: every parallel loop splits its work
    // the same way whatever the number of threads.
    cv::setNumThreads(cmd.threads > 0 ? cmd.threads : usable_cpus());
    auto settings_used = control_entries(ControlValues{cmd.settings, cmd.sliders});
    settings_used.emplace_back("stretch", cmd.stretch ? "auto" : "off");

    int written = 0, failed = 0, skipped = 0;
    for (const Job& job : plan_jobs(cmd)) {
        const auto start = std::chrono::steady_clock::now();
        std::error_code ec;
        const bool skip = job.refusal.empty() && cmd.skip_existing && fs::exists(fs::symlink_status(job.output, ec));
        const std::string problem =
            skip ? std::string() : job.refusal.empty() ? run_job(job, cmd.settings, cmd.stretch) : job.refusal;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (skip) {
            ++skipped;
            err << "skyloom-batch: " << shown(job.input) << " -> " << shown(job.output) << " skipped: the output exists"
                << std::endl;
        } else if (problem.empty()) {
            ++written;
            err << "skyloom-batch: " << shown(job.input) << " -> " << shown(job.output) << " (" << std::fixed << std::setprecision(2)
                << took.count() << " s)" << std::endl;
        } else {
            ++failed;
            err << "skyloom-batch: error: " << problem << std::endl;
        }
        if (manifest.is_open()) {
            ManifestEntry e;
            e.input = job.input;
            e.output = job.output;
            e.status = skip ? "skipped" : problem.empty() ? "ok" : "failed";
            e.message = skip ? "the output exists" : problem;
            e.seconds = took.count();
            e.version = SKYLOOM_VERSION;
            e.settings = settings_used;
            if (problem.empty()) e.sha256 = sha256_of_file(job.output);
            if (std::string trouble = manifest.append(e); !trouble.empty()) {
                // The output is there, but a resumed run could not tell.
                err << "skyloom-batch: error: --manifest " << shown(cmd.manifest) << ": cannot write: " << trouble << std::endl;
                ++failed;
            }
        }
    }
    if (cmd.many()) {
        const int files = written + failed + skipped;
        err << "skyloom-batch: " << files << (files == 1 ? " file: " : " files: ") << written << " written, ";
        if (cmd.skip_existing) err << skipped << " skipped, ";
        err << failed << " failed" << std::endl;
    }
    return failed ? 1 : 0;
}

}  // namespace skyloom::cli
