#!/usr/bin/python3
"""RTSP test-pattern server for the URL camera's tests.

Serves, on 127.0.0.1 and a free port (or --port), one mount per kind of camera:

  /h264aac   H.264 (x264, 320x240, 25 fps, key frame every second) + AAC mono 48 kHz
  /h264      H.264 alone
  /h265      H.265 (x265, I420, closed GOP: every key frame is an IDR with its parameter sets)
  /mjpeg     MJPEG 320x240, 10 fps
  /g711      H.264 + G.711 mu-law 8 kHz in 20 ms packets (audio that must be re-encoded to AAC)
  /longgop   H.264 with a key frame every 10 s + AAC
  /klvts     MPEG-TS over RTP carrying H.264 and a KLV data stream, replayed from a recording (looped)
  /mutedaudio H.264 + a G.711 track that the SDP announces but whose packets never come
  /aacgaps   H.264 + AAC mono 48 kHz announced with its own AudioSpecificConfig (AAC Main, 09 88: not the
             AAC-LC one a receiver would make up), whose audio stops for 10 frames (213 ms) every 100

Prints "listening on port N" on standard output once the server is attached, then serves until SIGTERM or
SIGINT. Exits with 1 when the port cannot be bound or a needed GStreamer element is missing.

Runs with Debian's /usr/bin/python3 (GStreamer's Python bindings: python3-gi, gir1.2-gst-rtsp-server-1.0).
"""
import argparse
import os
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_TS = os.path.join(HERE, "..", "..", "tests", "fixtures", "klv", "h264_klv.ts")

# x264enc: zerolatency without sliced threads, else the first frame comes out damaged.
H264 = ("videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=25/1 ! "
        "x264enc tune=zerolatency speed-preset=ultrafast sliced-threads=false threads=1 key-int-max={gop} ! "
        "rtph264pay name=pay0 pt=96 config-interval=-1")
AAC = ("audiotestsrc is-live=true wave=sine freq=440 ! audio/x-raw,rate=48000,channels=1 ! "
       "voaacenc bitrate=64000 ! rtpmp4gpay name=pay1 pt=97")
# x265enc: I420 input (else 4:4:4 Rext) and a closed GOP (else CRA key frames without parameter sets).
H265 = ("videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! "
        "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=25 option-string=open-gop=0 ! "
        "rtph265pay name=pay0 pt=96 config-interval=-1")
# rtpjpegpay takes 4:2:0 or 4:2:2 pictures only (RFC 2435), so jpegenc gets I420.
MJPEG = ("videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=10/1 ! "
         "jpegenc quality=60 ! "
         "rtpjpegpay name=pay0 pt=26")
G711 = ("audiotestsrc is-live=true wave=sine freq=440 ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! "
        "rtppcmupay name=pay1 pt=0 min-ptime=20000000 max-ptime=20000000")
# The audio pipeline negotiates (so the SDP announces the track) but identity drops every buffer.
MUTED_G711 = ("audiotestsrc is-live=true wave=sine freq=440 ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! "
              "identity drop-probability=1.0 ! rtppcmupay name=pay1 pt=0")
# The encoder's configuration is replaced in the caps, so the SDP announces it; a pad probe on "gaps" drops
# the frames of the gaps (media_configure).
AAC_GAPS = ("audiotestsrc is-live=true wave=sine freq=440 ! audio/x-raw,rate=48000,channels=1 ! "
            "voaacenc bitrate=64000 ! capssetter caps=\"audio/mpeg,codec_data=(buffer)0988\" ! "
            "identity name=gaps ! rtpmp4gpay name=pay1 pt=97")
GAP_EVERY, GAP_FRAMES = 100, 10
# multifilesrc hands over the whole file at once: tsparse cuts it into 7-packet buffers, time-stamped from the PCR.
KLV_TS = ("multifilesrc location={ts} loop=true ! tsparse set-timestamps=true alignment=7 ! "
          "rtpmp2tpay name=pay0 pt=33")

REQUIRED = ["videotestsrc", "audiotestsrc", "x264enc", "x265enc", "voaacenc", "jpegenc", "mulawenc",
            "rtph264pay", "rtph265pay", "rtpjpegpay", "rtpmp4gpay", "rtppcmupay", "rtpmp2tpay", "tsparse",
            "multifilesrc", "identity", "capssetter"]


def mounts(ts_path):
    return {
        "/h264aac": f"( {H264.format(gop=25)} {AAC} )",
        "/h264": f"( {H264.format(gop=25)} )",
        "/h265": f"( {H265} )",
        "/mjpeg": f"( {MJPEG} )",
        "/g711": f"( {H264.format(gop=25)} {G711} )",
        "/longgop": f"( {H264.format(gop=250)} {AAC} )",
        "/klvts": f"( {KLV_TS.format(ts=ts_path)} )",
        "/mutedaudio": f"( {H264.format(gop=25)} {MUTED_G711} )",
        "/aacgaps": f"( {H264.format(gop=25)} {AAC_GAPS} )",
    }


def make_gaps(_factory, media):
    gaps = media.get_element().get_by_name("gaps")
    if gaps is None:
        return
    seen = [0]

    def drop_some(_pad, _info):
        seen[0] += 1
        if seen[0] % GAP_EVERY >= GAP_EVERY - GAP_FRAMES:
            return Gst.PadProbeReturn.DROP
        return Gst.PadProbeReturn.OK

    gaps.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, drop_some)


def main():
    parser = argparse.ArgumentParser(description="RTSP test-pattern server")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port (the default)")
    parser.add_argument("--ts", default=DEFAULT_TS, help="MPEG-TS recording served at /klvts")
    args = parser.parse_args()

    Gst.init(None)
    missing = [name for name in REQUIRED if Gst.ElementFactory.find(name) is None]
    if missing:
        print("rtsp_server: missing GStreamer elements: " + " ".join(missing), file=sys.stderr)
        return 1
    if not os.path.isfile(args.ts):
        print(f"rtsp_server: no such recording: {args.ts}", file=sys.stderr)
        return 1

    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(str(args.port))
    points = server.get_mount_points()
    for path, launch in mounts(os.path.abspath(args.ts)).items():
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch)
        factory.set_shared(False)  # every client gets its stream from the start (key frame, parameter sets)
        factory.connect("media-configure", make_gaps)
        points.add_factory(path, factory)

    # attach() answers 0 when the port could not be bound; it does not raise.
    if server.attach(None) == 0:
        print(f"rtsp_server: cannot listen on {args.address}:{args.port}", file=sys.stderr)
        return 1
    port = server.get_bound_port()
    if port <= 0:
        print("rtsp_server: no bound port", file=sys.stderr)
        return 1

    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    print(f"listening on port {port}", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
