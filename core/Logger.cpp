// Placeholder until the logger lands: every call is discarded, as before StartLogger.
#include "core/Logger.h"

void XLog::Info(std::string_view, std::string_view) {}
void XLog::Error(std::string_view, std::string_view, std::string_view, uint32_t) {}
void XLog::CustomInfo(std::string_view, std::string_view, std::string_view) {}
void XLog::CustomError(std::string_view, std::string_view, std::string_view, std::string_view, uint32_t) {}
void XLog::SaveAllLogs(bool) {}
bool XLog::AddLastLogs(std::vector<std::string>&) { return false; }
std::vector<std::string> XLog::GetNonTrackLogs() { return {}; }
std::string XLog::GetLogFolder() { return {}; }
void XLog::SaveLogToFileExt(const std::string&, std::vector<std::string>& lines, bool) { lines.clear(); }
void StartLogger(const std::string&) {}
void StartCapture() {}
std::vector<std::string> StopCapture(bool) { return {}; }
bool IsLoggerRunning() { return false; }
bool WaitLoggerAlive() { return false; }
std::string CreateReportArchive(const std::string&, const std::string&, bool) { return {}; }
