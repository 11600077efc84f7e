import { en } from "./texts";

declare const __TRADING_SERVICE_URL__: string;

// The five rows of NextStepsList, counted from the table they come from.
export const nextStepCount = Object.keys(en.nextSteps).length;

// The origin the user must allow for web requests inside MetaTrader 5.
export const tradingServiceUrl: string = __TRADING_SERVICE_URL__;
