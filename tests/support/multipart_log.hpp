#pragma once

// A multipart handler that writes what it is told as text, one line per part: the name, the
// filename in parentheses, the content type, then the data in brackets, the closing bracket
// only once the part has ended. Two readings of a body agree when their texts do.

#include <string>
#include <string_view>

#include <vantor/multipart.hpp>

namespace vantor_test {

struct MultipartLog {
    std::string text;
    bool in_part = false;
    bool in_order = true;  // each event came where the handler contract allows it

    void part_begin(const Vantor::MultipartPart& part) {
        in_order = in_order && !in_part;
        in_part = true;
        text += part.name;
        if (part.filename) {
            text += "(" + *part.filename + ")";
        }
        text += " " + part.content_type + " [";
    }

    void part_data(std::string_view bytes) {
        in_order = in_order && in_part && !bytes.empty();
        text.append(bytes.data(), bytes.size());
    }

    void part_end() {
        in_order = in_order && in_part;
        in_part = false;
        text += "]\n";
    }
};

}  // namespace vantor_test
