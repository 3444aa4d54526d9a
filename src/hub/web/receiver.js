"use strict";
// Plays one broadcast in the browser. The hub's WebSocket
// /stream/{route}?ticket={ticket} (the ticket comes with the page's link
// from the console or the node, and lets this page watch this broadcast)
// sends a TEXT message naming the MIME type, the fragmented-MP4
// initialisation segment, then one media fragment per message; a new TEXT
// message means the source started over, and the page builds its
// MediaSource anew. The picture is kept close to live: a receiver in a
// classroom must show what the teacher shows now, not what was buffered.
(() => {
  // How far behind the newest received picture the page plays. Close to
  // it, the page catches up by playing a little faster, never by a visible
  // jump. Beyond kJumpMargin more it jumps back to the target. The target
  // grows on a computer that cannot keep up: a jump costs a decode from
  // the last key frame, and a page that lands closer to the edge than that
  // decode takes is behind again when it lands, jumps again, and never
  // plays (seen on busy two-core machines). So the target is at least what
  // the last jump took plus a margin, it grows a step at every stall, and
  // it comes back down while the picture plays smoothly.
  const kTargetLag = 0.5;
  const kMaxTargetLag = 3.0;
  const kJumpMargin = 0.5;
  const kStallStep = 0.25;
  const kSettleMs = 10000;
  const kMaxRate = 1.25;
  // Seconds before a gap at which the page skips it, ahead of the stall.
  const kGapLead = 0.1;
  // A wait shorter than this (a skip, a late picture) is not shown.
  const kShowWaitMs = 1000;
  // Seconds of played media kept in the buffer; older media is removed so
  // that a long lesson does not fill the browser's memory.
  const kKeepPlayed = 10;
  // Fragments waiting to be appended before the page gives up on catching
  // up and starts over from the next initialisation segment.
  const kMaxQueued = 200;
  const kMaxTextBytes = 4096;
  const kMaxFragmentBytes = 32 * 1024 * 1024;
  const kRetryMs = [1000, 2000, 4000, 5000];
  const kCheckMs = 250;

  const video = document.getElementById("video");
  const stateBox = document.getElementById("state");
  const sound = document.getElementById("sound");
  const params = new URLSearchParams(location.search);
  const route = params.get("route") || "";
  const ticket = params.get("ticket") || "";

  let socket = null;
  // The MediaSource of the current stream: {source, buffer, queue, hasAudio}.
  let media = null;
  let attempt = 0;
  let retryTimer = 0;
  let streams = 0;
  // The live target and what it learnt (see kTargetLag).
  let targetLag = kTargetLag;
  let jumpStarted = 0;
  let lastStall = -Infinity;
  let playing = false;
  let waitTimer = 0;

  function setState(kind, message) {
    document.body.dataset.state = kind;
    stateBox.textContent = message;
  }

  // --- sound ------------------------------------------------------------------

  function showSound() {
    sound.classList.toggle("hidden", !video.muted || !(media && media.hasAudio));
  }
  sound.addEventListener("click", () => {
    video.muted = false;
    video.play().catch(() => {});
    showSound();
  });
  video.addEventListener("click", () => {
    if (video.muted) sound.click();
  });
  video.addEventListener("volumechange", showSound);

  // --- the media source ---------------------------------------------------------

  function startMedia(mime) {
    const source = new MediaSource();
    const current = {source, buffer: null, queue: [], hasAudio: /mp4a/i.test(mime)};
    media = current;
    video.playbackRate = 1;
    playing = false;
    streams++;
    document.body.dataset.streams = String(streams);
    const url = URL.createObjectURL(source);
    source.addEventListener("sourceopen", () => {
      URL.revokeObjectURL(url);
      if (media !== current) return;
      try {
        current.buffer = source.addSourceBuffer(mime);
      } catch (e) {
        fail("這個瀏覽器無法播放這個廣播的格式。");
        return;
      }
      current.buffer.mode = "segments";
      current.buffer.addEventListener("updateend", () => {
        if (media !== current) return;
        keepLive();
        pump();
      });
      current.buffer.addEventListener("error", () => {
        if (media === current) startOver();
      });
      pump();
    }, {once: true});
    // The previous MediaSource, if any, is detached by the new address.
    video.src = url;
    showSound();
  }

  function ranges() {
    try {
      return media && media.buffer ? media.buffer.buffered : null;
    } catch (e) {
      return null;  // the buffer was removed from its source
    }
  }

  function pump() {
    const m = media;
    if (!m || !m.buffer || m.buffer.updating || m.queue.length === 0 || m.source.readyState !== "open") return;
    try {
      m.buffer.appendBuffer(m.queue[0]);
      m.queue.shift();
    } catch (e) {
      // A full buffer makes room from what was played; anything else means
      // the stream cannot continue here.
      if (e.name !== "QuotaExceededError" || !trim(1)) startOver();
    }
  }

  function jump(to) {
    video.playbackRate = 1;
    jumpStarted = performance.now();
    video.currentTime = to;
  }

  // A jump has landed: the next one lands far enough from the edge that
  // its decode does not leave the picture behind again.
  function landed() {
    if (!jumpStarted) return;
    const took = (performance.now() - jumpStarted) / 1000;
    jumpStarted = 0;
    targetLag = Math.min(kMaxTargetLag, Math.max(targetLag, took + kStallStep));
  }

  // The picture ran dry while playing: keep a little more in hand, unless
  // it waits at a gap (keepLive skips those).
  function stalled() {
    const was = playing;
    playing = false;
    if (!was || video.seeking || !socket) return;
    const buffered = ranges();
    if (buffered && buffered.length && rangeIndex(buffered, video.currentTime) < buffered.length - 1) return;
    lastStall = performance.now();
    targetLag = Math.min(kMaxTargetLag, targetLag + kStallStep);
  }

  // Back towards the target, a step after every kSettleMs without a stall.
  function settle() {
    const now = performance.now();
    if (targetLag > kTargetLag && now - lastStall > kSettleMs) {
      lastStall = now;
      targetLag = Math.max(kTargetLag, targetLag - kStallStep);
    }
  }

  // Up to kMaxRate, in proportion to how far the picture is behind its
  // target; changed only in steps, since every change restarts the sound's
  // time stretching.
  function setRate(lag) {
    const over = lag - targetLag;
    let rate = 1;
    if (over > 0.25) rate = Math.min(kMaxRate, 1 + Math.round(over * 4) / 20);
    if (Math.abs(video.playbackRate - rate) >= 0.05 || (rate === 1 && video.playbackRate !== 1)) {
      video.playbackRate = rate;
    }
  }

  // Removes played media older than `keep` seconds; whether it did.
  function trim(keep) {
    const m = media;
    const buffered = ranges();
    if (!m || !buffered || !buffered.length || m.buffer.updating) return false;
    const start = buffered.start(0);
    const cut = video.currentTime - keep;
    if (cut <= start) return false;
    m.buffer.remove(start, cut);
    return true;
  }

  // The index of the buffered range that holds `t`, or -1.
  function rangeIndex(buffered, t) {
    for (let i = 0; i < buffered.length; i++) {
      if (t >= buffered.start(i) && t < buffered.end(i)) return i;
    }
    return -1;
  }

  // `t` when media is buffered there, else where the next media begins, or
  // null when there is none after it.
  function mediaAt(buffered, t) {
    for (let i = 0; i < buffered.length; i++) {
      if (t < buffered.start(i)) return buffered.start(i);
      if (t < buffered.end(i)) return t;
    }
    return null;
  }

  // Keeps the picture near the newest media: a faster rate while it is a
  // little behind, a jump when it is far behind, and a skip over a gap. A
  // gap is media the source never sent: a busy computer captures fewer
  // pictures than asked for, and each picture covers only its own frame's
  // time. The browser would wait at a gap for good, so the page moves on
  // to the media after it. Starts playing whatever is there.
  function keepLive() {
    const buffered = ranges();
    if (!buffered || !buffered.length || video.seeking) return;
    const last = buffered.length - 1;
    const end = buffered.end(last);
    const t = video.currentTime;
    const lag = end - t;
    const here = rangeIndex(buffered, t);
    settle();
    if (lag > targetLag + kJumpMargin) {
      jump(mediaAt(buffered, end - targetLag));
    } else if (here === -1 || (here < last && (!playing || buffered.end(here) - t < kGapLead))) {
      // In a gap, about to reach one, or waiting before one (the browser
      // may want more in hand than the rest of this range before it plays).
      const next = mediaAt(buffered, here === -1 ? t : buffered.end(here));
      if (next !== null) jump(next);
    } else {
      setRate(lag);
    }
    if (video.paused) video.play().catch(() => {});
    // Once well beyond what is kept, so that removals stay rare.
    if (video.currentTime - buffered.start(0) > 2 * kKeepPlayed) trim(kKeepPlayed);
  }

  // --- the connection --------------------------------------------------------------

  function onText(data) {
    if (data.length > kMaxTextBytes) return startOver();
    let mime = "";
    try {
      const message = JSON.parse(data);
      mime = message && typeof message.mime === "string" ? message.mime : "";
    } catch (e) {
      mime = "";
    }
    if (!/^(video|audio)\/mp4\b/.test(mime)) return startOver();
    if (!MediaSource.isTypeSupported(mime)) {
      fail("這個瀏覽器無法播放這個廣播的格式（" + mime + "）。");
      return;
    }
    setState("waiting", "已連上，等待畫面…");
    startMedia(mime);
  }

  function onBinary(data) {
    const m = media;
    if (!m) return;  // nothing before the first TEXT message means anything
    if (data.byteLength > kMaxFragmentBytes || m.queue.length >= kMaxQueued) return startOver();
    m.queue.push(data);
    pump();
  }

  // Drops the connection; the next one begins with a fresh TEXT message and
  // initialisation segment.
  function startOver() {
    if (socket) socket.close();
  }

  function fail(message) {
    setState("failed", message);
    const s = socket;
    socket = null;
    clearTimeout(retryTimer);
    if (s) s.close();
  }

  function connect() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    let ws;
    try {
      ws = new WebSocket(scheme + "//" + location.host + "/stream/" + encodeURIComponent(route) +
                         "?ticket=" + encodeURIComponent(ticket));
    } catch (e) {
      retry(false);
      return;
    }
    ws.binaryType = "arraybuffer";
    socket = ws;
    let heard = false;
    ws.onopen = () => {
      if (socket === ws) setState("waiting", "已連上 Hub，等待廣播…");
    };
    ws.onmessage = (event) => {
      if (socket !== ws) return;
      heard = true;
      attempt = 0;
      if (typeof event.data === "string") onText(event.data);
      else onBinary(event.data);
    };
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null;
      retry(heard);
    };
  }

  function retry(heard) {
    const delay = kRetryMs[Math.min(attempt, kRetryMs.length - 1)];
    attempt++;
    setState("retrying", heard ? "連線中斷，正在重新連線…" : "連不上廣播，" + Math.round(delay / 1000) + " 秒後再試…");
    clearTimeout(retryTimer);
    retryTimer = setTimeout(connect, delay);
    if (!heard && attempt === 2) explainMissing();
  }

  // Tells apart a broadcast that has ended from a hub that cannot be reached.
  async function explainMissing() {
    try {
      const response = await fetch("/api/routes", {cache: "no-store"});
      if (!response.ok) return;
      const answer = await response.json();
      const list = answer && Array.isArray(answer.routes) ? answer.routes : [];
      if (!list.some((r) => r && r.id === route) && document.body.dataset.state === "retrying") {
        setState("retrying", "找不到這個廣播，可能已經停止；會繼續等待…");
      }
    } catch (e) {
      // The hub is unreachable: the retry message already says so.
    }
  }

  // --- start ---------------------------------------------------------------------

  // A jump that lands while more media arrived checks again.
  video.addEventListener("seeked", () => {
    landed();
    keepLive();
  });
  video.addEventListener("playing", () => {
    playing = true;
    clearTimeout(waitTimer);
    setState("playing", "播放中");
  });
  video.addEventListener("waiting", () => {
    stalled();
    clearTimeout(waitTimer);
    waitTimer = setTimeout(() => {
      if (socket && !playing) setState("waiting", "等待畫面…");
    }, kShowWaitMs);
  });
  video.addEventListener("error", () => {
    if (media) startOver();
  });

  if (!route) {
    setState("failed", "網址少了廣播代號（receiver.html?route=…）。");
    sound.classList.add("hidden");
  } else if (typeof MediaSource !== "function") {
    setState("failed", "這個瀏覽器不支援串流播放，請改用 Edge 或 Chrome。");
    sound.classList.add("hidden");
  } else {
    sound.classList.add("hidden");
    setInterval(keepLive, kCheckMs);
    connect();
  }
})();
