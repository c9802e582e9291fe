#include "toolkit/progress.h"

#include "toolkit/settings.h"

int64_t progress_size = 0;
int64_t progress_count = 0;

namespace {

bool line_open = false;

int64_t marks_due(int64_t count) {
    if (progress_size <= 0) {
        return count > 0 ? 50 : 0;
    }
    return (progress_size / 2 + count * 50) / progress_size;
}

}  // namespace

void progress_start(std::FILE* file) {
    int64_t size = file_size(file);
    progress_size = size > 0 ? size : 0;
    progress_count = 0;
    std::fprintf(stderr, "0%%       20%%       40%%       60%%       80%%       100%%\n");
    std::fprintf(stderr, "+----+----+----+----+----+----+----+----+----+----+\n");
    std::fprintf(stderr, "*");
    std::fflush(stderr);
    line_open = true;
}

void progress_advance(int32_t n) {
    int64_t before = marks_due(progress_count);
    progress_count += n;
    int64_t after = marks_due(progress_count);
    for (int64_t i = before; i < after; i++) {
        std::fprintf(stderr, "*");
    }
    std::fflush(stderr);
}

void progress_finish() {
    std::fprintf(stderr, "\n");
    line_open = false;
}

void progress_break() {
    if (line_open) {
        progress_finish();
    }
}
