#include "progress_bar.h"

#include <unistd.h>

#include <cstdio>

namespace jb2cli {

ProgressBar::ProgressBar(size_t total, bool enabled, std::string unit)
    : total_(total), enabled_(enabled && isatty(STDERR_FILENO) != 0), unit_(std::move(unit)) {}

void ProgressBar::Report(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    Clear();
    std::fprintf(stderr, "%s\n", line.c_str());
    Draw();
}

void ProgressBar::Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    Draw();
}

void ProgressBar::Set(size_t done) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = done;
    Draw();
}

void ProgressBar::Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    Clear();
}

void ProgressBar::Clear() {
    if (enabled_ && drawn_) std::fprintf(stderr, "\r\033[K");
    drawn_ = false;
}

void ProgressBar::Draw() {
    if (!enabled_) return;
    constexpr size_t kWidth = 30;
    const size_t filled = total_ == 0 ? kWidth : done_ * kWidth / total_;
    std::string bar(filled, '#');
    bar.resize(kWidth, '.');
    std::fprintf(stderr, "\r\033[K[%s] %zu/%zu %s", bar.c_str(), done_, total_, unit_.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

}  // namespace jb2cli
