#pragma once

#include <fitsio.h>

#include <memory>
#include <string>

namespace skyloom {

// CFITSIO's text for a status code; clears its message stack so that later
// calls do not report stale errors.
inline std::string fits_message(int status) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    fits_clear_errmsg();
    return text;
}

struct FitsCloser {
    void operator()(fitsfile* f) const {
        int status = 0;
        fits_close_file(f, &status);
    }
};
using FitsFile = std::unique_ptr<fitsfile, FitsCloser>;

}  // namespace skyloom
