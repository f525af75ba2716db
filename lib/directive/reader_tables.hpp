#pragma once
// The directive's reading tables: every record, enumeration and union of the directive model
// declared once on the json record framework, for text and buffered content alike. Include it to
// read a directive record on its own (`json::read_json<T>(text)`); `parse_directive_json` is the
// entry for whole directives. The tables are split by kind:
//   reader_enums.hpp        enumerations
//   reader_converters.hpp   values read as texts or maps and converted
//   reader_records.hpp      records
//   reader_unions.hpp       unions and the HTTP collect chain

#include "directive/reader_converters.hpp"
#include "directive/reader_enums.hpp"
#include "directive/reader_records.hpp"
#include "directive/reader_unions.hpp"
