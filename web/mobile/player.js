// Placeholder player page: the web application's build replaces this file.
document.getElementById("player").textContent = "Waiting for the show to start.";
