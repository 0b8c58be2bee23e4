# Sourced by the scripts that serve a catalog with the reference server.
# start_catalog_server SERVER_BIN CATALOG OUT: serves CATALOG on a free port of 127.0.0.1 in the
# background, its output in OUT; sets server_pid, and port (empty when the server did not start).
start_catalog_server() {
    "$1" serve --catalog "$2" --listen 127.0.0.1:0 >"$3" 2>&1 &
    server_pid=$!
    for _ in $(seq 1 100); do
        [ -s "$3" ] && break
        sleep 0.1
    done
    port=$(head -n 1 "$3")
    [[ "$port" =~ ^[0-9]+$ ]] || port=
}
