#pragma once

// The table of OpenCV's raster encoders and decoders that the codecs module
// (libskyloom_codecs.so) exports. The module alone links opencv_imgcodecs,
// whose start-up (and that of the hundred libraries Debian links it with)
// would otherwise cost every process that never reads or writes a raster;
// it is opened on first use (codecs.hpp). Matrices pass as pointers to
// cv::Mat and byte buffers as std::vector<unsigned char>, both of the one
// libopencv_core and libstdc++ the program and the module share; nothing
// thrown crosses the table.

#ifdef __cplusplus
extern "C" {
#endif

#define SKYLOOM_CODECS_VERSION 1
#define SKYLOOM_CODECS_ENTRY "skyloom_codecs"

// What a call that threw caught: kind 1 a cv::Exception (code and its err
// text), 2 std::bad_alloc, 3 any other exception (its what()).
struct skyloom_codecs_error {
    int kind;
    int code;
    char text[2048];
};

// Each call returns 1 for OpenCV's true (or a matrix it filled), 0 for
// false, -1 when it threw, with *error filled in.
struct skyloom_codecs_table {
    int version;
    int (*have_writer)(const char* filename, struct skyloom_codecs_error* error);
    int (*encode)(const char* ext, const void* mat, void* bytes, const int* params, int n_params,
                  struct skyloom_codecs_error* error);
    int (*write)(const char* path, const void* mat, const int* params, int n_params,
                 struct skyloom_codecs_error* error);
    int (*read)(const char* path, int flags, void* mat_out, struct skyloom_codecs_error* error);
    int (*decode)(const void* buf_mat, int flags, void* mat_out, struct skyloom_codecs_error* error);
};

typedef const struct skyloom_codecs_table* (*skyloom_codecs_entry)(void);

#ifdef __cplusplus
}
#endif
