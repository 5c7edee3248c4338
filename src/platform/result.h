/*
 * Holds either the value (index 0) or the error (index 1) of a std::variant, built implicitly from
 * a value or from the Unexpected that fail() makes of an error, so a function returns either by a
 * plain return. Accessors abort the process on the wrong alternative. The void form keeps only an
 * error and a failed flag.
 */
#pragma once

// A value or an error, in the shape of std::expected (C++23), which this
// toolchain does not offer in C++20 mode. Platform operations return these;
// nothing throws across a platform boundary.

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolvek {

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
    return Unexpected<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    // Excluded for Result itself, so copies and moves use the implicit constructors; implicit so a
    // function can return its value directly.
    template <class U = T,
              class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                       !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class G>
    Result(Unexpected<G> error) : state_(std::in_place_index<1>, std::move(error.error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return *std::get_if<0>(&checked(0)); }
    const T& value() const& { return *std::get_if<0>(&checked(0)); }
    T&& value() && { return std::move(*std::get_if<0>(&checked(0))); }
    E& error() & { return *std::get_if<1>(&checked(1)); }
    const E& error() const& { return *std::get_if<1>(&checked(1)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    // Aborts on a mismatch, so value() on an error or error() on a value never reads the wrong
    // alternative.
    std::variant<T, E>& checked(std::size_t index) {
        if (state_.index() != index) std::abort();
        return state_;
    }
    const std::variant<T, E>& checked(std::size_t index) const {
        if (state_.index() != index) std::abort();
        return state_;
    }
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class G>
    Result(Unexpected<G> error) : error_(std::move(error.error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const E& error() const {
        if (!failed_) std::abort();
        return error_;
    }

private:
    // Default-constructed on success, so E needs a default constructor here.
    E error_{};
    bool failed_ = false;
};

}  // namespace tolvek
