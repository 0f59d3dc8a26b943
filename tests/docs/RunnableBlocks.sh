#!/usr/bin/env bash
# Runs the shell blocks of a Markdown document that are marked runnable, as a reader would type
# them in a copy of the source tree:
#
#   tests/docs/RunnableBlocks.sh DOC.md PROGRAM_DIR SOURCE_DIR WORK_DIR
#
# A block is marked by a line `<!-- runnable -->` (which GitHub does not show) followed, after
# blank lines if any, by a fenced block (``` to ```) or an indented one (lines of four spaces or
# more, the first four taken off). Each block runs on its own under `bash -e -o pipefail` in a
# fresh directory WORK_DIR/LINE holding a copy of SOURCE_DIR/examples, with PROGRAM_DIR (the
# built programs) first on PATH, so a command that fails anywhere in the block fails the block.
# Each block prints `DOC:LINE: ok` or `DOC:LINE: failed with status N`, LINE being the line of
# the block's first command, then the block and the end of its output; the script fails if any block failed, and
# so does a document with no block marked (its test would check nothing).
set -uo pipefail

if [ $# -ne 4 ]; then
    echo "usage: $0 DOC.md PROGRAM_DIR SOURCE_DIR WORK_DIR" >&2
    exit 2
fi
doc=$1
programs=$(cd "$2" && pwd)
source_dir=$(cd "$3" && pwd)
work=$4

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

failures=0
blocks=0
markers=0     # lines <!-- runnable --> outside fences
unfollowed=0  # of them, those without a block after them

# Runs the block held in $work/$1.sh, which began at line $1 of the document.
run_block() {
    local line=$1 dir="$work/$1"
    mkdir -p "$dir"
    cp -R "$source_dir/examples" "$dir/"
    blocks=$((blocks + 1))
    (cd "$dir" && PATH="$programs:$PATH" bash -e -o pipefail "$work/$line.sh") \
        > "$work/$line.out" 2>&1 < /dev/null
    local status=$?
    if [ $status -eq 0 ]; then
        echo "$doc:$line: ok"
    else
        failures=$((failures + 1))
        echo "$doc:$line: failed with status $status; the block:"
        sed 's/^/    /' "$work/$line.sh"
        echo "  the end of its output (all of it in $work/$line.out):"
        tail -n 20 "$work/$line.out" | sed 's/^/    /'
    fi
}

state=text    # text, marked (after a marker), fenced, indented
number=0
start=0
in_fence=0
while IFS= read -r text || [ -n "$text" ]; do
    number=$((number + 1))
    text=${text%$'\r'}
    case $state in
        text)
            # A marker inside an unmarked fenced block is the block's text.
            if [[ $text == '```'* ]]; then
                in_fence=$((1 - in_fence))
            elif [ $in_fence -eq 0 ] && [ "$text" = "<!-- runnable -->" ]; then
                state=marked
                markers=$((markers + 1))
            fi
            ;;
        marked)
            if [ -z "${text//[[:space:]]/}" ]; then
                continue
            elif [[ $text == '```'* ]]; then
                state=fenced
                start=$((number + 1))
                : > "$work/$start.sh"
            elif [[ $text == '    '* ]]; then
                state=indented
                start=$number
                printf '%s\n' "${text:4}" > "$work/$start.sh"
            else
                echo "$doc:$number: a line <!-- runnable --> must be followed by a code block" \
                    "(fenced, or indented by four spaces)"
                failures=$((failures + 1))
                unfollowed=$((unfollowed + 1))
                state=text
            fi
            ;;
        fenced)
            if [[ $text == '```'* ]]; then
                run_block "$start"
                state=text
            else
                printf '%s\n' "$text" >> "$work/$start.sh"
            fi
            ;;
        indented)
            if [[ $text == '    '* ]]; then
                printf '%s\n' "${text:4}" >> "$work/$start.sh"
            elif [ -z "${text//[[:space:]]/}" ]; then
                printf '\n' >> "$work/$start.sh"
            else
                run_block "$start"
                # The line that ended the block is read as text is: it may open a fence or
                # mark the next block.
                state=text
                if [[ $text == '```'* ]]; then
                    in_fence=1
                elif [ "$text" = "<!-- runnable -->" ]; then
                    state=marked
                    markers=$((markers + 1))
                fi
            fi
            ;;
    esac
done < "$doc"
case $state in
    indented) run_block "$start" ;;
    fenced)
        echo "$doc:$((start - 1)): the runnable block is not closed by a line \`\`\`"
        failures=$((failures + 1))
        ;;
    marked)
        echo "$doc:$number: the document ends after a line <!-- runnable -->"
        failures=$((failures + 1))
        ;;
esac

# Every marker ran its block: a reader that lost its place (a fence taken for text) would
# otherwise skip the blocks after it and pass.
if [ $((blocks + unfollowed)) -ne $markers ] && ! [ "$state" = fenced ] && ! [ "$state" = marked ]; then
    echo "$doc: $markers lines <!-- runnable --> but $blocks blocks run"
    failures=$((failures + 1))
fi

if [ $blocks -eq 0 ] && [ $failures -eq 0 ]; then
    echo "$doc: no block is marked runnable (a line <!-- runnable --> before a code block)"
    exit 1
fi
[ $failures -eq 0 ]
