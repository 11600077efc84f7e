import { LoaderCircle, type LucideProps } from "lucide-react";
import { mergeClassNames } from "../merge-class-names";

export function Spinner({ className, ...props }: LucideProps) {
  return (
    <LoaderCircle
      role="status"
      aria-label="Loading"
      className={mergeClassNames("size-4 animate-spin", className)}
      {...props}
    />
  );
}
