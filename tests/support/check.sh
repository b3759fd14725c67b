# The shell tests' one assertion: `check NAME COMMAND...` runs the command and prints
# "ok - NAME" or "FAILED - NAME", counting both in $passed and $failed for the script's summary.
# Sourced by the scripts under tests/; it defines nothing else.
passed=0
failed=0
check() {
    local name=$1
    shift
    if "$@"; then
        echo "ok - $name"
        passed=$((passed + 1))
    else
        echo "FAILED - $name"
        failed=$((failed + 1))
    fi
}
