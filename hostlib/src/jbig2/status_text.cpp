/*
 * Translates the filter's status codes into their symbolic names and into sentences for users,
 * both looked up in one constant table, with a numeric fallback for codes the table lacks.
 */
#include "jb2host/jbig2/status_text.h"

#include <array>
#include <string_view>

#include "host/status.h"

namespace jb2host {
namespace {

struct StatusWords {
    int32_t status;
    std::string_view name;
    std::string_view text;
};

// The 13 has to match the number of rows: an extra row does not compile, while a missing one
// leaves a zeroed entry with empty texts.
constexpr std::array<StatusWords, 13> kStatusWords{{
    {FLT_SUCCESS, "FLT_SUCCESS", "success"},
    {FLT_ERR_NO_MEMORY, "FLT_ERR_NO_MEMORY", "out of memory"},
    {FLT_ERR_NO_BITMAP, "FLT_ERR_NO_BITMAP", "no image was given to save"},
    {FLT_ERR_WRITE, "FLT_ERR_WRITE", "writing the file failed (is the disk full?)"},
    {FLT_ERR_READ, "FLT_ERR_READ", "the file is cut short or could not be read"},
    {FLT_ERR_NO_FILE_NAME, "FLT_ERR_NO_FILE_NAME", "no file name was given"},
    {FLT_ERR_FORMAT, "FLT_ERR_FORMAT",
     "not a JBIG2 file (no JBIG2 file header with one page in sequential order)"},
    {FLT_ERR_OPEN, "FLT_ERR_OPEN", "the file could not be opened"},
    {FLT_ERR_INCOMPLETE, "FLT_ERR_INCOMPLETE",
     "the coded data ends before the last row (the file is cut short or damaged)"},
    {FLT_ERR_INVALID_PARAMETER, "FLT_ERR_INVALID_PARAMETER",
     "invalid encoding options (template above 3, or an AT pixel not above or left of the "
     "pixel coded)"},
    {FLT_ERR_CREATE, "FLT_ERR_CREATE", "the output file could not be created"},
    {FLT_ERR_UNSUPPORTED, "FLT_ERR_UNSUPPORTED",
     "a JBIG2 file of a kind this filter does not handle (it reads one page holding one "
     "generic region coded with the MQ coder, without stripes or MMR)"},
    {FLT_ERR_BITS_PER_PIXEL, "FLT_ERR_BITS_PER_PIXEL", "only 1-bit images can be saved"},
}};

// Returns a pointer into the constant table, valid for the whole run, or null for an unlisted
// status; both callers test for null.
const StatusWords* Find(int32_t status) {
    for (const StatusWords& words : kStatusWords) {
        if (words.status == status) return &words;
    }
    return nullptr;
}

}  // namespace

// An unlisted status still gives something to search for, its number after the word "status".
std::string StatusName(int32_t status) {
    if (const StatusWords* words = Find(status)) return std::string(words->name);
    return "status " + std::to_string(status);
}

// The fallback is a full phrase, unlike that of StatusName, because this text is meant to be read
// as a message.
std::string StatusText(int32_t status) {
    if (const StatusWords* words = Find(status)) return std::string(words->text);
    return "the filter failed with status " + std::to_string(status);
}

}  // namespace jb2host
