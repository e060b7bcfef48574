// The smallest of several codings of one segment: each trial coded into a sink of its own, the
// smallest kept. Dictionaries try their templates, text regions their strip and refinement
// settings.
#pragma once

#include <cstdint>

#include "common/allocator.h"
#include "host/status.h"
#include "mq/memory_sink.h"

namespace jb2 {

// Codes each trial t from `first` to `last` that `wanted(t)` (asked just before it, after the
// trials before it) with `code(t, trial)` (a status) and appends the smallest coding to `sink`,
// the first of equal sizes; `on_kept(t)` runs each time a trial becomes the smallest so far.
// The first trial that fails ends it with its status.
template <typename Wanted, typename Code, typename OnKept>
int32_t KeepSmallest(const Allocator& allocator, uint32_t first, uint32_t last, MemorySink& sink,
                     Wanted wanted, Code code, OnKept on_kept) {
    MemorySink best = MakeMemorySink(allocator);
    bool have_best = false;
    int32_t status = FLT_SUCCESS;
    for (uint32_t t = first; t <= last && status == FLT_SUCCESS; ++t) {
        if (!wanted(t)) continue;
        MemorySink trial = MakeMemorySink(allocator);
        status = code(t, trial);
        if (status == FLT_SUCCESS && (!have_best || trial.size < best.size)) {
            FreeMemorySink(best);
            best = trial;
            have_best = true;
            on_kept(t);
        } else {
            FreeMemorySink(trial);
        }
    }
    if (status == FLT_SUCCESS) AppendBytes(sink, best.data, best.size);
    FreeMemorySink(best);
    return status == FLT_SUCCESS && sink.failed ? FLT_ERR_NO_MEMORY : status;
}

// The same with every trial from `first` to `last` coded.
template <typename Code, typename OnKept>
int32_t KeepSmallest(const Allocator& allocator, uint32_t first, uint32_t last, MemorySink& sink,
                     Code code, OnKept on_kept) {
    return KeepSmallest(
        allocator, first, last, sink, [](uint32_t) { return true; }, code, on_kept);
}

}  // namespace jb2
