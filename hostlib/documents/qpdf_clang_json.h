// Forced into every file built against qpdf by clang (see CMakeLists.txt). clang, with
// libstdc++ 12, cannot compile qpdf 11's JSON.hh as C++20: a defaulted virtual destructor there
// instantiates std::vector<JSON>'s (constexpr since C++20) destructor while JSON is still
// incomplete. This library uses none of qpdf's JSON, so under clang the class stays declared
// only and its header is skipped. g++ compiles the header as it is.
#pragma once

#define JSON_HH
class JSON;
