// The errors the solver raises. Their messages may hold any byte of an id or a kind name, a NUL
// included: what() ends at the first NUL, as every C string does, so each error also keeps its
// whole text in message(), and the module reports that.
#pragma once

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace tavro {

// Names joined by ", ", as the messages list the accepted values.
template <class Names>
std::string nameList(const Names& names) {
    std::string list;
    for (const auto& name : names) {
        if (!list.empty()) list += ", ";
        list += name;
    }
    return list;
}

// An argument or an input the solver cannot work with (Python ValueError).
class InvalidInput : public std::invalid_argument {
public:
    explicit InvalidInput(std::string message)
        : std::invalid_argument(message), message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// A non-finite or non-physical state found after a step (Python RuntimeError).
class NumericalFailure : public std::runtime_error {
public:
    explicit NumericalFailure(std::string message)
        : std::runtime_error(message), message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// A solver asked to do anything while it runs in another thread (Python RuntimeError).
class SolverBusy : public std::runtime_error {
public:
    explicit SolverBusy(const std::string& message) : std::runtime_error(message) {}
};

// A run stopped between steps because its monitor asked it to; the caller knows why.
class RunStopped : public std::runtime_error {
public:
    RunStopped() : std::runtime_error("run() stopped by its monitor") {}
};

// A run that would need more memory than the machine has (Python MemoryError).
class InsufficientMemory : public std::bad_alloc {
public:
    explicit InsufficientMemory(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

}  // namespace tavro
