#pragma once
// Dates of the command line's JSON and tables: ISO 8601 ("2024-03-01"), whatever form the program's files
// and lists hold them in.

#include "base/DateTime.h"

#include <string>
#include <string_view>

// "yyyy-mm-dd", "mm-dd-yyyy" and the user's short date form (as the driver lists show dates) become
// "yyyy-mm-dd"; "" for an empty, unknown or unreadable date.
std::string IsoDate(std::string_view text);

// A local date-time of the machine as UTC: "yyyy-mm-ddThh:mm:ssZ"; "" for 0.
std::string IsoUtcTime(base::TDateTime local);
// A local date-time as the program's files key it: "mm-dd-yyyy hh-nn-ss" or the default form
// "m/d/yyyy h:mm:ss AM" (the time optional); 0 when unreadable.
base::TDateTime ParseProgramDateTime(std::string_view text);
