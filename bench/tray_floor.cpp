// The memory floor of a tray application on this desktop: a GTK process with
// a tray icon and its menu, and no webview.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  AppIndicator* tray = app_indicator_new("tray-floor", "application-x-executable", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  g_signal_connect(quit, "activate", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(tray, GTK_MENU(menu));
  app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
  gtk_main();
  return 0;
}
