// Handled: what a route's handler did with its request, returned to dispatch, which acts on
// it. Handlers never call back into dispatch, so a handler that passes a request on has
// finished (its frame gone) before the next route runs.
#pragma once

#include "core/error.h"

#include <cassert>
#include <optional>
#include <utility>

namespace core {

class [[nodiscard]] Handled {
  public:
    enum Kind {
        Answered, // the answer in the context stands
        PassedOn, // not this route's request: dispatch tries the next matching route, and at
                  // the end of the list answers 404 or 405; the answer must be left untouched
        Failed,   // answered by answerError with error()
    };

    Handled(Kind kind) : kind_(kind) { assert(kind != Failed && "a failure carries its error"); }
    Handled(Error error) : kind_(Failed), error_(std::move(error)) {}

    Kind kind() const { return kind_; }
    const Error& error() const {
        assert(kind_ == Failed && "error() of a handler that did not fail");
        return *error_;
    }

  private:
    Kind kind_;
    std::optional<Error> error_;
};

} // namespace core
