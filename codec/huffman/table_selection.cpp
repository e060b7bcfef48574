/*
 * Turns selection values into decoding tables, with the TableSelection holding the state between
 * calls. A standard table is kept after its first successful build and handed out again for later
 * requests. Each successful custom choice advances `custom_used`, so fields must be selected in
 * the order their segments are referred to. Standard tables handed out stay valid until
 * FreeTableSelection.
 */
#include "huffman/table_selection.h"

#include "host/status.h"

namespace jb2 {

int32_t SelectStandardTable(const Allocator& allocator, TableSelection* selection, uint32_t number,
                            const HuffmanTable** out) {
    if (number < 1 || number > 15) return FLT_ERR_UNSUPPORTED;
    if (selection->standard[number] == nullptr) {
        const int32_t status =
            BuildStandardHuffmanTable(allocator, number, &selection->standard[number]);
        if (status != FLT_SUCCESS) return status;
    }
    *out = selection->standard[number];
    return FLT_SUCCESS;
}

int32_t SelectCustomTable(TableSelection* selection, const HuffmanTable** out) {
    if (selection->custom_used >= selection->custom_count ||
        selection->custom[selection->custom_used] == nullptr)
        return FLT_ERR_UNSUPPORTED;
    *out = selection->custom[selection->custom_used++];
    return FLT_SUCCESS;
}

int32_t SelectTable(const Allocator& allocator, TableSelection* selection, const uint8_t* choices,
                    uint32_t field, const HuffmanTable** out) {
    const uint8_t choice = choices[field];
    // Tested first because 0xFF would fail the range check for standard numbers; a choice of 0
    // goes on to that check and is refused.
    if (choice == kCustomTable) return SelectCustomTable(selection, out);
    return SelectStandardTable(allocator, selection, choice, out);
}

// Frees the standard tables only; the custom ones are borrowed. Clearing each pointer lets a later
// selection build the table anew.
void FreeTableSelection(const Allocator& allocator, TableSelection* selection) {
    for (HuffmanTable*& table : selection->standard) {
        FreeHuffmanTable(allocator, table);
        table = nullptr;
    }
}

}  // namespace jb2
