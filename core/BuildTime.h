#pragma once

// "yyyy-mm-dd hh:mm:ss" in UTC: when the sources of this binary were last built (a generated unit).
const char* VandrelBuildTime();
