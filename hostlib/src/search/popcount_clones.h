// JB2_POPCOUNT_CLONES marks a function whose time goes into std::popcount. The x86-64 baseline
// has no POPCNT instruction, so there std::popcount is a call into libgcc that counts with
// shifts and masks; the mark builds the function twice, with the instruction and without, and
// the loader keeps the one the processor runs (an ifunc). Both count the same, so nothing the
// search chooses changes. Left out on other targets and in sanitizer builds, whose run-time
// libraries are not ready when the loader resolves an ifunc.
#pragma once

#define JB2_POPCOUNT_CLONES
#if defined(__x86_64__) && defined(__linux__) && defined(__has_attribute)
#if __has_attribute(target_clones) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#undef JB2_POPCOUNT_CLONES
#define JB2_POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#undef JB2_POPCOUNT_CLONES
#define JB2_POPCOUNT_CLONES
#endif
#endif
#endif
#endif
