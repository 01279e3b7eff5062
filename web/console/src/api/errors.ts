// The errors of server calls, as every page sees them.

// The JSON body of an API error answer (also the shape of a refused desktop
// sign-in command).
export interface ApiErrorBody {
  error?: string;
  reason?: string;
  feature?: string;
  limit?: string;
  max?: number;
  current?: string;
  over?: string[];
  availableAt?: string;
  retryAfter?: number | string;
  status?: number;
}

export type ApiErrorDetails = Record<string, unknown>;

// A failed call: the HTTP status (0 when there was no HTTP answer), the error
// code (also the message) and the answer's other keys.
export class ApiRequestError extends Error {
  override readonly name = "ApiRequestError";
  readonly reason: string | undefined;

  constructor(
    readonly status: number,
    readonly code: string,
    readonly details: ApiErrorDetails = {},
  ) {
    super(code);
    this.reason = typeof details.reason === "string" ? details.reason : undefined;
  }
}

export function isApiRequestError(error: unknown): error is ApiRequestError {
  return error instanceof ApiRequestError;
}

const NATIVE_DETAILS = ["reason", "feature", "availableAt", "retryAfter"] as const;

// A desktop command's rejection as an ApiRequestError: {status, error, reason,
// feature, availableAt, retryAfter}; anything else becomes status 0,
// "unknown_error".
export function toApiRequestError(rejection: unknown): ApiRequestError {
  const body = typeof rejection === "object" && rejection !== null ? (rejection as Record<string, unknown>) : {};
  const status = typeof body.status === "number" ? body.status : 0;
  const code = typeof body.error === "string" ? body.error : "unknown_error";
  const details: ApiErrorDetails = {};
  for (const key of NATIVE_DETAILS) {
    const value = body[key];
    if (typeof value === "string" || typeof value === "number") details[key] = value;
  }
  return new ApiRequestError(status, code, details);
}
