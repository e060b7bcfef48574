// Result<T>: a value or an Error with a message a person can act on. Result<void> is a status.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace jb2host {

// What went wrong, in words: which file, what is wrong, what to try. filter_status holds the
// filter's status code when the filter refused (0 otherwise).
struct Error {
    std::string message;
    int32_t filter_status = 0;
};

template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::move(value)) {}
    Result(Error error) : state_(std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(state_); }

  private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const Error& error() const { return error_; }

  private:
    Error error_;
    bool ok_ = true;
};

using Status = Result<void>;

inline Error MakeError(std::string message, int32_t filter_status = 0) {
    return Error{std::move(message), filter_status};
}

}  // namespace jb2host
