import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

export function mergeClassNames(...parts: ClassValue[]): string {
  return twMerge(clsx(parts));
}
