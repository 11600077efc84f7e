import type { MouseEvent, ReactNode } from "react";
import { Button, type ButtonProps } from "./button";
import { mergeClassNames } from "../merge-class-names";

export type ActionButtonProps = ButtonProps & {
  iconLeft?: ReactNode;
  iconRight?: ReactNode;
  action?: "previous-page";
};

const iconClass = "size-3 [&>svg]:size-3";

export function ActionButton({
  type = "button",
  onClick,
  className,
  children,
  iconLeft,
  iconRight,
  action,
  asChild,
  ...props
}: ActionButtonProps) {
  const press = (event: MouseEvent<HTMLButtonElement>) => {
    onClick?.(event);
    if (action === "previous-page") window.history.back();
  };
  return (
    <Button
      type={type}
      onClick={press}
      className={mergeClassNames("cursor-pointer", className)}
      asChild={asChild}
      {...props}
    >
      {asChild ? (
        children
      ) : (
        <>
          {iconLeft && <span className={iconClass}>{iconLeft}</span>}
          {children}
          {iconRight && <span className={iconClass}>{iconRight}</span>}
        </>
      )}
    </Button>
  );
}
