/*
 * Turns the arguments of one command into a map of option values and a list of positional
 * arguments, and checks the text of numeric values. Parse walks the arguments once, matching each
 * against the command's option specs, and stops with an error at the first one it cannot accept.
 * Values are stored as text under the option's long name. The number parsers are separate: they
 * take that text with the option's name, which they use only in their error messages.
 */
#include "args.h"

#include <cerrno>
#include <cstdlib>

namespace jb2cli {

using jb2host::MakeError;
using jb2host::Result;

Result<Arguments> Arguments::Parse(const std::string& command, const std::vector<OptionSpec>& specs,
                                   const std::vector<std::string>& args) {
    Arguments parsed;
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty string are positional even before "--"; testing for empty first
        // keeps arg[0] meaningful.
        if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
            parsed.positional_.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inline_value;
        const OptionSpec* option = nullptr;
        if (arg.rfind("--", 0) == 0) {
            // Only the first '=' splits, so "--name=a=b" gives the value "a=b".
            if (const size_t eq = arg.find('='); eq != std::string::npos) {
                name = arg.substr(0, eq);
                inline_value = arg.substr(eq + 1);
            }
            for (const OptionSpec& candidate : specs) {
                if (candidate.name == name) option = &candidate;
            }
        } else {
            // A short name matches as a prefix and the rest becomes the value: "-j4" matches "-j"
            // with "4".
            for (const OptionSpec& candidate : specs) {
                if (!candidate.short_name.empty() && arg.rfind(candidate.short_name, 0) == 0) {
                    option = &candidate;
                    if (arg.size() > candidate.short_name.size()) {
                        inline_value = arg.substr(candidate.short_name.size());
                    }
                }
            }
        }
        // A plain flag refuses a joined value. This also means short flags cannot be bundled,
        // since the second letter of "-ab" would count as a value of "-a".
        if (option == nullptr ||
            (!option->takes_value && !option->optional_value && inline_value)) {
            return MakeError("unknown option " + arg + " for jb2 " + command + "; see jb2 " +
                             command + " --help");
        }
        std::string value;
        // Tested before takes_value, so the next argument is never consumed here; without a joined
        // value the option is stored as "".
        if (option->optional_value) {
            value = inline_value.value_or("");
        } else if (option->takes_value) {
            if (inline_value) {
                value = *inline_value;
            } else if (i + 1 < args.size()) {
                // The next argument is taken as it is, even when it starts with '-', and advancing
                // i keeps the loop from parsing it again.
                value = args[++i];
            } else {
                return MakeError("option " + option->name + " needs a value; see jb2 " + command +
                                 " --help");
            }
        }
        // Short and long forms share this key, and a repeated option keeps its last value.
        parsed.values_[option->name] = value;
    }
    return parsed;
}

std::optional<std::string> Arguments::value(const std::string& name) const {
    auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

Result<uint64_t> ParseUnsigned(const std::string& option, const std::string& text, uint64_t max) {
    // strtoull alone would accept leading blanks and a sign, and turn "-1" into a huge number, so
    // only digits pass.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return MakeError(option + " wants a whole number, not \"" + text + "\"");
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value > max) {
        return MakeError(option + " " + text + " is too large (at most " + std::to_string(max) +
                         ")");
    }
    return static_cast<uint64_t>(value);
}

Result<std::vector<long>> ParseIntegerList(const std::string& option, const std::string& text) {
    std::vector<long> values;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(item.c_str(), &end, 10);
        // An empty item fails, so "1,,2", "1,2," and an empty text are all errors; the end check
        // refuses trailing characters as in "4x". Negative numbers pass: "3,-1" gives 3 and -1.
        if (item.empty() || end == nullptr || *end != '\0' || errno == ERANGE) {
            return MakeError(option + " wants whole numbers separated by commas, not \"" + text +
                             "\"");
        }
        values.push_back(value);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return values;
}

}  // namespace jb2cli
