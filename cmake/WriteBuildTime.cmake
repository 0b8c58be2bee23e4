# cmake -DOUT=<file> -P WriteBuildTime.cmake: writes the source that holds the time of this build (UTC).
string(TIMESTAMP now "%Y-%m-%d %H:%M:%S" UTC)
file(WRITE "${OUT}.tmp" "#include \"core/BuildTime.h\"\n\nconst char* VandrelBuildTime() {\n    return \"${now}\";\n}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
