/*
 * Keeps one status line on standard error: the public methods hold the mutex while they change the
 * count or print, and leave erasing and redrawing to Clear and Draw, which take no lock and rely
 * on the caller's.
 */
#include "progress_bar.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace jb2cli {

ProgressBar::ProgressBar(size_t total, bool enabled, std::string unit)
    : total_(total), enabled_(enabled && isatty(STDERR_FILENO) != 0), unit_(std::move(unit)) {}

void ProgressBar::Report(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The bar is erased first, or the line would be printed over its remains.
    Clear();
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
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
    // 3 done of 12 gives 3 * 30 / 12 = 7 cells; a total of 0 shows a full bar.
    const size_t filled = total_ == 0 ? kWidth : done_ * kWidth / total_;
    char bar[kWidth + 1];
    std::memset(bar, '#', filled);
    std::memset(bar + filled, '.', kWidth - filled);
    bar[kWidth] = '\0';
    std::fprintf(stderr, "\r\033[K[%s] %zu/%zu %s", bar, done_, total_, unit_.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

}  // namespace jb2cli
