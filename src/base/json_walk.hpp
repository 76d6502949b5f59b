#pragma once

// Depth-first walk over a JSON value with an explicit stack instead of recursion, so that the
// deepest document the reader accepts can be written from a thread with an ordinary stack.

#include <vector>

#include <nlohmann/json.hpp>

namespace qimo {

// The visitor provides:
//   scalar(const json&)                   a value that is not an array or object
//   open(const json&) / close(const json&)  before the first and after the last member
//   separator(const json& container)      between two members
//   key(const std::string&)               before each member of an object
template <typename Visitor>
void walkJson(const nlohmann::json& root, Visitor& visitor) {
    struct Frame {
        const nlohmann::json* container;
        nlohmann::json::const_iterator next;
    };
    std::vector<Frame> stack;
    auto enter = [&](const nlohmann::json& value) {
        if (value.is_array() || value.is_object()) {
            visitor.open(value);
            stack.push_back(Frame{&value, value.cbegin()});
        } else {
            visitor.scalar(value);
        }
    };
    enter(root);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const nlohmann::json& container = *frame.container;
        if (frame.next == container.cend()) {
            visitor.close(container);
            stack.pop_back();
            continue;
        }
        if (frame.next != container.cbegin()) visitor.separator(container);
        if (container.is_object()) visitor.key(frame.next.key());
        const nlohmann::json& child = *frame.next;
        ++frame.next;  // before enter(): a push may move the frame
        enter(child);
    }
}

}  // namespace qimo
