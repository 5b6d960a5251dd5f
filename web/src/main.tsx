import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import * as api from "./bridge/api";
import { App } from "./App";

// Tests and the developer console reach the operations through this.
window.kestrune = api;
api.startEvents();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
