import { newId } from "../util/ids";
import type { ErrorRecord } from "./contract";

export type ErrorCode =
  | "E_UNSUPPORTED_FORMAT"
  | "E_CORRUPT_FILE"
  | "E_TOO_LARGE"
  | "E_UNSUPPORTED_VIDEO"
  | "E_UNSUPPORTED_AUDIO"
  | "E_GPU_UNSUPPORTED"
  | "E_GPU_MEMORY"
  | "E_MODEL_MISSING"
  | "E_MODEL_CORRUPT"
  | "E_INFERENCE_FAILED"
  | "E_ENCODE_FAILED"
  | "E_DISK_FULL"
  | "E_WRITE_DENIED"
  | "E_NETWORK"
  | "E_INTERNAL"
  | "E_UPDATE_REQUIRED";

/** The interface's own copy of the error vocabulary; its actions are the ones the store can run. */
export const errorCatalog: Record<ErrorCode, { message: string; action: string | null }> = {
  E_UNSUPPORTED_FORMAT: { message: "This file type isn't supported. Use JPEG, PNG or WebP.", action: "Choose another file" },
  E_CORRUPT_FILE: { message: "This file can't be read. It may be damaged.", action: "Choose another file" },
  E_TOO_LARGE: { message: "This image is larger than 16384 px or 100 MP.", action: "Choose another file" },
  E_UNSUPPORTED_VIDEO: { message: "This video is not supported.", action: "Choose another file" },
  E_UNSUPPORTED_AUDIO: { message: "This recording is not supported.", action: "Choose another file" },
  E_GPU_UNSUPPORTED: {
    message:
      "No supported GPU found. Corvel Studio needs an NVIDIA GPU with 4 GB or more (Windows) or an Apple Silicon Mac.",
    action: null,
  },
  E_GPU_MEMORY: {
    message: "Your GPU ran out of memory. Close other apps that use the GPU and try again.",
    action: "Try again",
  },
  E_MODEL_MISSING: { message: "This feature needs a one-time download (<size>).", action: "Download model" },
  E_MODEL_CORRUPT: { message: "The AI model file was damaged and has been removed.", action: "Download again" },
  E_INFERENCE_FAILED: { message: "AI processing failed. Your file wasn't changed.", action: "Try again" },
  E_ENCODE_FAILED: { message: "The file couldn't be saved. Your source file wasn't changed.", action: "Try again" },
  E_DISK_FULL: { message: "Not enough free space in this folder.", action: "Choose another folder" },
  E_WRITE_DENIED: { message: "Corvel Studio can't write to this folder.", action: "Choose another folder" },
  E_NETWORK: { message: "Can't reach Corvel Studio. Check your connection.", action: "Try again" },
  E_INTERNAL: {
    message: "Something went wrong (code E_INTERNAL-<id>). Your file wasn't changed.",
    action: "Open logs folder",
  },
  E_UPDATE_REQUIRED: { message: "Update Corvel Studio to keep using it.", action: null },
};

export interface MakeErrorOptions {
  size?: string;
  date?: string;
  message?: string;
}

export function makeError(code: ErrorCode, detail?: string, opts: MakeErrorOptions = {}): ErrorRecord {
  const entry = errorCatalog[code];
  const message =
    opts.message ??
    entry.message
      .replace("<id>", newId())
      .replace("<size>", opts.size ?? "2 MB")
      .replace("<date>", opts.date ?? "an earlier date");
  const record: ErrorRecord = { code, message, action: entry.action };
  if (detail !== undefined) record.detail = detail;
  return record;
}

/** True for an object that carries the three keys of the back end's error record. */
export function isErrorRecord(value: unknown): value is ErrorRecord {
  return typeof value === "object" && value !== null && "code" in value && "message" in value && "action" in value;
}

export const TRANSPORT_FAILURE_DETAIL = "IPC transport failed.";

/** The back end's detail when a command names a video that is no longer open (replaced or closed). */
export const VIDEO_NOT_OPEN_DETAIL = "video not open";

/** The back end's detail when a command names a recording that is no longer open (replaced or closed). */
export const RECORDING_NOT_OPEN_DETAIL = "recording not open";

/** A refusal about a video the user replaced or closed while the page still asked about it. */
export const isVideoNotOpen = (value: unknown): boolean =>
  isErrorRecord(value) && value.code === "E_UNSUPPORTED_VIDEO" && value.detail === VIDEO_NOT_OPEN_DETAIL;

/**
 * Turns whatever a command rejected with into an error record. The shell hands some refusals over as
 * text (an unreadable request) or as JSON text; only a real error record is shown as it is.
 */
export function normalizeError(value: unknown): ErrorRecord {
  if (typeof value === "string") {
    let parsed: unknown;
    try {
      parsed = JSON.parse(value);
    } catch {
      return makeError("E_INTERNAL", TRANSPORT_FAILURE_DETAIL);
    }
    if (typeof parsed !== "string") return normalizeError(parsed);
    return makeError("E_INTERNAL", TRANSPORT_FAILURE_DETAIL);
  }
  if (isErrorRecord(value)) return value;
  return makeError("E_INTERNAL", TRANSPORT_FAILURE_DETAIL);
}
