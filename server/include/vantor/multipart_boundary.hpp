#pragma once

#include <string>
#include <string_view>

#include <vantor/detail/header_parameters.hpp>
#include <vantor/request.hpp>

namespace Vantor {

/// Why a request's Content-Type gave no multipart/form-data boundary.
enum class BoundaryError {
    none,           ///< the boundary was found
    not_form_data,  ///< no Content-Type, more than one, or another media type: 415 fits
    invalid,        ///< multipart/form-data, but no boundary, or one the MIME rules refuse: 400
};

/// The boundary of a multipart/form-data body, or why there is none.
struct FormBoundary {
    std::string value;  ///< the boundary itself, without the "--" that precedes it in the body
    BoundaryError error = BoundaryError::none;  ///< none when `value` holds the boundary

    /// Whether the boundary was found.
    explicit operator bool() const { return error == BoundaryError::none; }
};

namespace detail {

/// A boundary as MIME allows it: 1 to 70 of the letters, digits and "'()+_,-./:=?" and the
/// space, the last not a space.
inline bool valid_boundary(std::string_view boundary) {
    if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ') {
        return false;
    }
    for (const char c : boundary) {
        const bool alphanumeric =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alphanumeric && std::string_view("'()+_,-./:=? ").find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

}  // namespace detail

/// The boundary named by a Content-Type value such as
/// `multipart/form-data; boundary="----x"` (the media type in any letter case, the boundary a
/// token or a quoted string).
inline FormBoundary form_data_boundary(std::string_view content_type) {
    const auto parsed = detail::parse_parameterized(content_type);
    if (!parsed) {
        // A value no reading accepts may still name the media type; say which error fits.
        const bool form_data = detail::equals_ignoring_case(
            content_type.substr(0, content_type.find(';')), "multipart/form-data");
        return {{}, form_data ? BoundaryError::invalid : BoundaryError::not_form_data};
    }
    if (!detail::equals_ignoring_case(parsed->value, "multipart/form-data")) {
        return {{}, BoundaryError::not_form_data};
    }
    const std::string* boundary = parsed->find("boundary");
    if (!boundary || !detail::valid_boundary(*boundary)) {
        return {{}, BoundaryError::invalid};
    }
    return {*boundary, BoundaryError::none};
}

/// The boundary of the request's body, from its one Content-Type field.
inline FormBoundary form_data_boundary(const Request& request) {
    if (request.headers.count("Content-Type") != 1) {
        return {{}, BoundaryError::not_form_data};
    }
    return form_data_boundary(request.headers.find("Content-Type")->second);
}

}  // namespace Vantor
