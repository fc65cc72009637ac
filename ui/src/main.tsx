// Entry module: creates the stores (the tunnel record's keychain read first, then the account's),
// reads what an earlier session still owes, builds the router and renders it into the page's empty
// root element.
import "./styles/index.css";
import { RouterProvider } from "@tanstack/react-router";
import { createRoot } from "react-dom/client";
import "./stores/tunnel";
import "./stores/account";
import "./session/cleanup";
import { router } from "./root/router";
import { followWindowTheme } from "./bridge/theme";

// The window opens the page shell by its own name; the home route is "/".
if (window.location.pathname === "/index.html") {
  window.history.replaceState(window.history.state, "", "/" + window.location.search + window.location.hash);
}

// The window's theme is on the root element before anything is drawn.
followWindowTheme();

const element = document.getElementById("root");
if (element && !element.innerHTML) {
  createRoot(element).render(<RouterProvider router={router} />);
}
