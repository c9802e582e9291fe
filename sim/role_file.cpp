#include "role_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "frames.h"

bool role_file_prepare(role_job& job, std::string& error) {
    const role& r = *job.r;
    if (!r.takes_file) {
        return true;
    }
    if (!r.sends) {
        FILE* f = std::fopen(job.file.c_str(), "wb");
        if (f == nullptr) {
            error = "cannot create " + job.file + ": " + std::strerror(errno);
            return false;
        }
        std::fclose(f);
        return true;
    }
    FILE* f = std::fopen(job.file.c_str(), "rb");
    if (f == nullptr) {
        error = "cannot read " + job.file + ": " + std::strerror(errno);
        return false;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        job.input.insert(job.input.end(), buf, buf + n);
        if (job.input.size() > r.most_input) {
            break;
        }
    }
    bool failed = std::ferror(f) != 0;
    int read_error = errno;
    std::fclose(f);
    if (failed) {
        error = "cannot read " + job.file + ": " + std::strerror(read_error);
        return false;
    }
    if (job.input.size() > r.most_input) {
        if (!r.cuts_input) {
            // The largest FILE fills every numbered block but the last, FFFF, and most of it.
            error = job.file + " is too large for one transfer (more than " +
                    std::to_string((r.most_input + 1) / max_data - 1) + " numbered blocks)";
            return false;
        }
        job.input.resize(r.most_input);  // the data area holds no more
    }
    return true;
}
