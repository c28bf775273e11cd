#!/usr/bin/env bash
# Installs the C interface into a scratch prefix and builds the example host against it, once
# with CMake (find_package(tidewell)) and once with pkg-config, then runs both builds.
#   check_install.sh CMAKE BUILD_DIR EXAMPLE_DIR WORK_DIR DATA_DIR
set -eu
cmake=$1
build=$2
example=$3
work=$4
data=$5

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" --component tidewell_c >"$work/install.log"

# Nothing but the C interface leaves the library.
# (Type A entries are the symbol version node, not symbols.)
exported=$(nm -D --defined-only "$prefix"/lib*/libtidewell.so | awk '$2 != "A" {print $3}' | sed 's/@.*//' | sort |
  tr '\n' ' ')
expected="create_signal_processor_from_config delete_signal_processor process_data process_data_complex"
expected+=" reset_index run_chunk "
if [[ "$exported" != "$expected" ]]; then
  echo "libtidewell.so exports '$exported', expected '$expected'" >&2
  exit 1
fi

"$cmake" -S "$example" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  >"$work/configure.log"
"$cmake" --build "$work/with-cmake" >"$work/build.log"

export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$prefix"/lib*/pkgconfig/tidewell.pc)
libdir=$(pkg-config --variable=libdir tidewell)
flags=$(pkg-config --cflags --libs tidewell)
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror -o "$work/with-pkg-config" "$example/tidewell_host.c" $flags -Wl,-rpath,"$libdir"

for host in "$work/with-cmake/tidewell_host" "$work/with-pkg-config"; do
  summary=$("$host" -n 100 "$data/pulses.yaml" "$data/sine_1hz_5s.txt" 2>&1 >/dev/null)
  if [[ "$summary" != "tidewell_host: 500 samples in 5 chunks, 5 pulses" ]]; then
    echo "$host: $summary" >&2
    exit 1
  fi
  # The program must use the installed library, not the one in the build tree.
  if ! ldd "$host" | grep -q "$prefix"; then
    echo "$host does not load libtidewell.so from $prefix:" >&2
    ldd "$host" >&2
    exit 1
  fi
done
echo "installed package works through CMake and pkg-config"
