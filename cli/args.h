// Command-line parsing for one jb2 command: options with or without a value, in the forms
// --name VALUE, --name=VALUE, -x VALUE and -xVALUE, and positional arguments ("-" is one; "--"
// ends the options).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jb2host/result.h"

namespace jb2cli {

struct OptionSpec {
    std::string name;        // "--template"
    std::string short_name;  // "-j", or empty
    bool takes_value = false;
    // A flag that may carry a value joined to it (--name=VALUE, -xVALUE), never a separate one.
    bool optional_value = false;
};

class Arguments {
  public:
    static jb2host::Result<Arguments> Parse(const std::string& command,
                                            const std::vector<OptionSpec>& specs,
                                            const std::vector<std::string>& args);

    bool has(const std::string& name) const { return values_.count(name) != 0; }
    std::optional<std::string> value(const std::string& name) const;
    const std::vector<std::string>& positional() const { return positional_; }

  private:
    std::map<std::string, std::string> values_;  // flags map to ""
    std::vector<std::string> positional_;
};

// Whole numbers with range checks, for option values.
jb2host::Result<uint64_t> ParseUnsigned(const std::string& option, const std::string& text,
                                        uint64_t max);
jb2host::Result<std::vector<long>> ParseIntegerList(const std::string& option,
                                                    const std::string& text);

}  // namespace jb2cli
