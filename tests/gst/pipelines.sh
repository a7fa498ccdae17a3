#!/usr/bin/env bash
# The camera in the programs people use: gst-launch-1.0 pipelines from
# bayercamsrc, and bayercam capture -o - into ffmpeg. Their pictures must be
# the tool's own, pixel for pixel; their videos are checked with ffprobe.
#   tests/gst/pipelines.sh BAYERCAM WORKDIR
# GST_PLUGIN_PATH must name the folder of the plugin.
set -euo pipefail
bayercam=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
cd "$work"
state=$PWD/state
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A picture file's pixels as raw BGR, top row first.
pixels() { ffmpeg -v error -i "$1" -f rawvideo -pix_fmt bgr24 -; }

# Every picture of the folder $1 (in name order) is one of the tool's
# frames in tool/, and they come in the order of the camera's frames. No
# automatic setting is on, so a camera frame makes the same picture in every
# run; a frame dropped in one run only leaves a gap.
same_as_tool_frames() {
  local last=-1 matched
  for picture in "$1"/*.png; do
    matched=""
    for frame in tool/*.png; do
      local number=${frame##*-}
      number=$((10#${number%.png}))
      if ((number > last)) && cmp -s <(pixels "$picture") <(pixels "$frame"); then
        matched=$number
        break
      fi
    done
    if [ -z "$matched" ]; then
      fail "$picture is none of the tool's frames after frame $last"
      return
    fi
    last=$matched
  done
}

# "frames width height rate" of a video's first stream, the rate as ffprobe's
# field $2 (r_frame_rate, avg_frame_rate) gives it.
video_facts() {
  ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries "stream=nb_read_frames,width,height,$2" -of csv=p=0 "$1" |
    awk -F, '{print $4, $1, $2, $3}'
}

"$bayercam" --state "$state" capture --count 12 --format 640x480 -o tool >/dev/null

echo "--- gst-launch-1.0 bayercamsrc to PNG files"
mkdir gst
gst-launch-1.0 -q bayercamsrc state="$state" num-buffers=4 ! video/x-raw,width=640,height=480 ! videoconvert ! \
  pngenc ! multifilesink location=gst/frame-%03d.png
[ "$(ls gst | wc -l)" -eq 4 ] || fail "gst-launch wrote $(ls gst | wc -l) pictures, not 4"
same_as_tool_frames gst

echo "--- gst-launch-1.0 bayercamsrc to an H.264 MP4"
gst-launch-1.0 -q bayercamsrc state="$state" num-buffers=40 ! videoconvert ! video/x-raw,format=I420 ! x264enc tune=zerolatency ! \
  mp4mux ! filesink location=gst.mp4
# The times are the driver's presentation times of a live camera: the rate is
# the one they show (40 frames a second less what was dropped), not a figure
# the muxer was told. A wrong unit would be off by a factor of ten or more.
read -r frames width height rate <<<"$(video_facts gst.mp4 avg_frame_rate)"
[ "$frames $width $height" = "40 1280 1024" ] || fail "gst.mp4: frames and size are '$frames $width $height', not '40 1280 1024'"
awk -v r="$rate" 'BEGIN { split(r, f, "/"); fps = f[1] / f[2]; exit !(fps > 20 && fps < 41) }' ||
  fail "gst.mp4: the rate is $rate, not near 40 frames a second"

echo "--- bayercam capture -o - into ffmpeg"
mkdir pipe
"$bayercam" --state "$state" capture --count 4 --format 640x480 -o - --top-down 2>/dev/null |
  ffmpeg -v error -f rawvideo -pixel_format bgr24 -video_size 640x480 -framerate 40 -i - pipe/frame-%03d.png
[ "$(ls pipe | wc -l)" -eq 4 ] || fail "ffmpeg wrote $(ls pipe | wc -l) pictures, not 4"
same_as_tool_frames pipe
"$bayercam" --state "$state" capture --count 30 -o - --top-down 2>/dev/null |
  ffmpeg -v error -f rawvideo -pixel_format bgr24 -video_size 1280x1024 -framerate 40 -i - -c:v libx264 \
    -pix_fmt yuv420p pipe.mp4
facts=$(video_facts pipe.mp4 r_frame_rate)
[ "$facts" = "30 1280 1024 40/1" ] || fail "pipe.mp4: frames, size and rate are '$facts', not '30 1280 1024 40/1'"

echo "--- gst-device-monitor-1.0 Video/Source"
if command -v gst-device-monitor-1.0 >/dev/null; then
  listing=$(timeout 30 gst-device-monitor-1.0 Video/Source)
  grep -q "Bayer camera (simulated)" <<<"$listing" || fail "the device monitor does not list the camera: $listing"
  grep -q "video/x-raw, format=BGR, width=640, height=480" <<<"$listing" || fail "the device monitor lists no caps"
  grep -q "gst-launch-1.0 bayercamsrc" <<<"$listing" || fail "the device monitor makes no element for the camera"
else
  echo "skipped: gst-device-monitor-1.0 is not installed (gstreamer1.0-plugins-base-apps)"
fi

if ((failures)); then
  echo "$failures failures" >&2
  exit 1
fi
echo "all pipelines gave the tool's pictures"
