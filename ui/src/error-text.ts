export function errorText(reason: unknown, fallback: string): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return fallback;
}
