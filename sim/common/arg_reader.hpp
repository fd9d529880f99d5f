// The simulators' command lines, one word at a time: "--name=value" and "--name value" read alike.
#pragma once

#include <optional>
#include <string>

namespace sim_common {

// `Error` is the program's usage error, built from the text that says what is wrong.
template <typename Error>
class ArgReader {
  public:
    ArgReader(int argc, char** argv) : argc_(argc), argv_(argv) {}

    // Moves to the next word; false after the last.
    bool next() {
        if (++i_ >= argc_) return false;
        arg_ = argv_[i_];
        inline_value_.reset();
        if (auto eq = arg_.find('='); arg_.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value_ = arg_.substr(eq + 1);
            arg_.resize(eq);
        }
        return true;
    }
    // The word, without an inline "=value".
    const std::string& arg() const { return arg_; }
    // The option's value: inline, or the next word.
    std::string value() {
        if (inline_value_) return *inline_value_;
        if (i_ + 1 >= argc_) throw Error(arg_ + " needs a value");
        return argv_[++i_];
    }
    // Refuses a value given to an option that takes none.
    void no_value() const {
        if (inline_value_) throw Error(arg_ + " takes no value");
    }

  private:
    int argc_;
    char** argv_;
    int i_ = 0;
    std::string arg_;
    std::optional<std::string> inline_value_;
};

}  // namespace sim_common
