// Placeholder host remote: the web application's build replaces this file.
import { hostReady } from "/hostCore.js";
document.getElementById("host").textContent = hostReady();
