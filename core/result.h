// Result<T, E>: a value or an error, a minimal stand-in for std::expected (absent from g++ 12
// in C++20 mode). Member names follow std::expected so that a later move is a using-declaration.
// Result<void, E> is an operation that produces nothing but may fail; either way, true means
// success.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace core {

template <typename E>
struct Unexpected {
    E error;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // As std::expected: an error of another type converts only where it converts implicitly.
    template <typename G>
    requires std::is_convertible_v<G, E> Result(Unexpected<G> e)
        : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & {
        assert(has_value() && "value() on an error Result");
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(has_value() && "value() on an error Result");
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(has_value() && "value() on an error Result");
        return std::get<0>(std::move(v_));
    }
    E& error() & {
        assert(!has_value() && "error() on a successful Result");
        return std::get<1>(v_);
    }
    const E& error() const& {
        assert(!has_value() && "error() on a successful Result");
        return std::get<1>(v_);
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

  private:
    std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
  public:
    Result() = default; // success
    template <typename G>
    requires std::is_convertible_v<G, E> Result(Unexpected<G> e) : error_(std::move(e.error)) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }

    void value() const { assert(has_value() && "value() on an error Result"); }
    E& error() & {
        assert(!has_value() && "error() on a successful Result");
        return *error_;
    }
    const E& error() const& {
        assert(!has_value() && "error() on a successful Result");
        return *error_;
    }

  private:
    std::optional<E> error_;
};

} // namespace core
