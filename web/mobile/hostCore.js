// Placeholder shared host script: the web application's build replaces this file.
export function hostReady() {
  return "Host remote ready.";
}
