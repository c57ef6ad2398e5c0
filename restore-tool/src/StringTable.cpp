#include "StringTable.h"

#include <array>
#include <atomic>

#include "core/Log.h"

namespace restoretool {

namespace {

constexpr size_t kIdCount = kLastStringId - kFirstStringId + 1;
using TextSet = std::array<const char*, kIdCount>;

// One text per id from 200 to 261; 208 stays null.
constexpr TextSet kEnglish = {
    "Go",                                   // 200
    "Backup",                               // 201
    "Quillmere Backup Restore Tool",        // 202
    "Account / Source path",                // 203
    "Found backups",                        // 204
    "Backup Type",                          // 205
    "Passphrase",                           // 206
    "Restore to",                           // 207
    nullptr,                                // 208
    "Failed to initialize Ferrowick",       // 209
    "Source is missing",                    // 210
    "Start the restore",                    // 211
    "Authentication failed. Please reauthorize by selecting from the 'Backup Type' dropdown.",  // 212
    "Enter pass-phrase if backup was encrypted",  // 213
    "Source path",                          // 214
    "Restoring files ...",                  // 215
    "Encryption pass-phrase for the encrypted backup didn't work.",  // 216
    "Not a valid path ",                    // 217
    "Backups that were identified",         // 218
    "Encryption Pass Phrase",               // 219
    "UserName",                             // 220
    "Where backup will be restored. Click to change.",  // 221
    "Profile creation failed",              // 222
    "Quillmere Backup on Dropbox",          // 223
    "Quillmere Local Backup",               // 224
    "Backup completed",                     // 225
    "Once authorization is complete you will see your account here. Or the source for local backups.",  // 226
    "Select restore destination folder",    // 227
    "Once authorization is complete you will see your account here",  // 228
    "Enter pass-phrase for encrypted backup",  // 229
    "Waiting for source ...",               // 230
    "Account",                              // 231
    "Where backup was created. Triggers authorization in your browser.",  // 232
    "Unidentified error",                   // 233
    "Select input folder",                  // 234
    "Quillmere Backup on GDrive",           // 235
    "Profile create and run failed",        // 236
    "Failed to create intermediate key",    // 237
    "Searching for backups...",             // 238
    "Quillmere Backup on OneDrive",         // 239
    "The source path",                      // 240
    "Waiting for authorization ...",        // 241
    "No backups found !",                   // 242
    "Start here",                           // 243
    "Destination is missing",               // 244
    "Restore completed",                    // 245
    "The restore did not complete: %1 files could not be restored.", // 246
    "The restore did not complete.",         // 247
    "The pass phrase is too short: it needs at least 5 characters.", // 248
    "The restore was cancelled. The files restored so far are whole.", // 249
    "A restore is running. Do you want to stop it?", // 250
    "The settings for this backup type are missing from %1.", // 251
    "The browser could not be started for the sign-in.", // 252
    "Stopping the restore ...",              // 253
    "Local",                                // 254
    "The restore did not complete: 1 file could not be restored.",  // 255
    "The files were restored into %1.",  // 256
    "The pass phrase did not open the backup.",  // 257
    "There is no room left on the disk.",  // 258
    "Change...",  // 259
    "The files could not be written to the disk.",  // 260
    "The restore folder cannot be written to.",  // 261
};

constexpr TextSet kGerman = {
    "Los",
    "Sicherung",
    "Quillmere Backup Wiederherstellungsprogramm",
    "Konto / Quellpfad",
    "Gefundene Sicherungen",
    "Sicherungsart",
    "Passphrase",
    "Wiederherstellen nach",
    nullptr,
    "Ferrowick konnte nicht initialisiert werden",
    "Die Quelle fehlt",
    "Wiederherstellung starten",
    "Die Anmeldung ist fehlgeschlagen. Bitte melden Sie sich erneut an, indem Sie einen Eintrag in der Liste 'Sicherungsart' wählen.",
    "Passphrase eingeben, falls die Sicherung verschlüsselt wurde",
    "Quellpfad",
    "Dateien werden wiederhergestellt ...",
    "Die Passphrase für die verschlüsselte Sicherung hat nicht funktioniert.",
    "Kein gültiger Pfad ",
    "Erkannte Sicherungen",
    "Verschlüsselungs-Passphrase",
    "Benutzername",
    "Wohin die Sicherung wiederhergestellt wird. Zum Ändern klicken.",
    "Das Profil konnte nicht erstellt werden",
    "Quillmere Backup auf Dropbox",
    "Quillmere lokale Sicherung",
    "Sicherung abgeschlossen",
    "Nach der Anmeldung sehen Sie hier Ihr Konto, bei lokalen Sicherungen die Quelle.",
    "Zielordner für die Wiederherstellung wählen",
    "Nach der Anmeldung sehen Sie hier Ihr Konto",
    "Passphrase für die verschlüsselte Sicherung eingeben",
    "Warten auf die Quelle ...",
    "Konto",
    "Wo die Sicherung erstellt wurde. Startet die Anmeldung in Ihrem Browser.",
    "Unbekannter Fehler",
    "Quellordner wählen",
    "Quillmere Backup auf GDrive",
    "Das Profil konnte nicht erstellt und gestartet werden",
    "Der Zwischenschlüssel konnte nicht erstellt werden",
    "Sicherungen werden gesucht...",
    "Quillmere Backup auf OneDrive",
    "Der Quellpfad",
    "Warten auf die Anmeldung ...",
    "Keine Sicherungen gefunden!",
    "Hier beginnen",
    "Das Ziel fehlt",
    "Wiederherstellung abgeschlossen",
    "Die Wiederherstellung wurde nicht abgeschlossen: %1 Dateien konnten nicht wiederhergestellt werden.",
    "Die Wiederherstellung wurde nicht abgeschlossen.",
    "Die Passphrase ist zu kurz: Sie muss mindestens 5 Zeichen lang sein.",
    "Die Wiederherstellung wurde abgebrochen. Die bereits wiederhergestellten Dateien sind vollständig.",
    "Eine Wiederherstellung läuft. Möchten Sie sie abbrechen?",
    "Die Einstellungen für diese Sicherungsart fehlen in %1.",
    "Der Browser für die Anmeldung konnte nicht gestartet werden.",
    "Die Wiederherstellung wird abgebrochen ...",
    "Lokal",
    "Die Wiederherstellung wurde nicht abgeschlossen: 1 Datei konnte nicht wiederhergestellt werden.",
    "Die Dateien wurden nach %1 wiederhergestellt.",
    "Die Passphrase hat die Sicherung nicht geöffnet.",
    "Auf dem Datenträger ist kein Platz mehr frei.",
    "Ändern...",
    "Die Dateien konnten nicht auf den Datenträger geschrieben werden.",
    "In den Zielordner kann nicht geschrieben werden.",
};

constexpr TextSet kFrench = {
    "Démarrer",
    "Sauvegarde",
    "Outil de restauration Quillmere Backup",
    "Compte / Chemin source",
    "Sauvegardes trouvées",
    "Type de sauvegarde",
    "Phrase secrète",
    "Restaurer vers",
    nullptr,
    "Impossible d'initialiser Ferrowick",
    "La source est introuvable",
    "Lancer la restauration",
    "L'authentification a échoué. Veuillez vous authentifier à nouveau en choisissant dans la liste 'Type de sauvegarde'.",
    "Saisissez la phrase secrète si la sauvegarde est chiffrée",
    "Chemin source",
    "Restauration des fichiers ...",
    "La phrase secrète de la sauvegarde chiffrée ne fonctionne pas.",
    "Chemin non valide ",
    "Sauvegardes identifiées",
    "Phrase secrète de chiffrement",
    "Nom d'utilisateur",
    "Emplacement de restauration de la sauvegarde. Cliquez pour le modifier.",
    "La création du profil a échoué",
    "Quillmere Backup sur Dropbox",
    "Sauvegarde locale Quillmere",
    "Sauvegarde terminée",
    "Une fois l'autorisation accordée, votre compte s'affiche ici. Ou la source pour les sauvegardes locales.",
    "Choisissez le dossier de destination de la restauration",
    "Une fois l'autorisation accordée, votre compte s'affiche ici",
    "Saisissez la phrase secrète de la sauvegarde chiffrée",
    "En attente de la source ...",
    "Compte",
    "Emplacement de création de la sauvegarde. Lance l'autorisation dans votre navigateur.",
    "Erreur inconnue",
    "Choisissez le dossier source",
    "Quillmere Backup sur GDrive",
    "La création et le lancement du profil ont échoué",
    "Impossible de créer la clé intermédiaire",
    "Recherche des sauvegardes...",
    "Quillmere Backup sur OneDrive",
    "Le chemin source",
    "En attente de l'autorisation ...",
    "Aucune sauvegarde trouvée !",
    "Commencez ici",
    "La destination est introuvable",
    "Restauration terminée",
    "La restauration n'est pas terminée : %1 fichiers n'ont pas pu être restaurés.",
    "La restauration n'est pas terminée.",
    "La phrase secrète est trop courte : elle doit compter au moins 5 caractères.",
    "La restauration a été annulée. Les fichiers déjà restaurés sont complets.",
    "Une restauration est en cours. Voulez-vous l'arrêter ?",
    "Les paramètres de ce type de sauvegarde manquent dans %1.",
    "Le navigateur n'a pas pu être lancé pour la connexion.",
    "Arrêt de la restauration ...",
    "Local",
    "La restauration n'est pas terminée : 1 fichier n'a pas pu être restauré.",
    "Les fichiers ont été restaurés dans %1.",
    "La phrase secrète n'a pas ouvert la sauvegarde.",
    "Il ne reste plus de place sur le disque.",
    "Modifier...",
    "Les fichiers n'ont pas pu être écrits sur le disque.",
    "Impossible d'écrire dans le dossier de restauration.",
};

constexpr TextSet kItalian = {
    "Avvia",
    "Backup",
    "Strumento di ripristino Quillmere Backup",
    "Account / Percorso di origine",
    "Backup trovati",
    "Tipo di backup",
    "Passphrase",
    "Ripristina in",
    nullptr,
    "Impossibile inizializzare Ferrowick",
    "L'origine non è disponibile",
    "Avvia il ripristino",
    "Autenticazione non riuscita. Autorizza di nuovo scegliendo dall'elenco 'Tipo di backup'.",
    "Inserisci la passphrase se il backup è cifrato",
    "Percorso di origine",
    "Ripristino dei file ...",
    "La passphrase del backup cifrato non ha funzionato.",
    "Percorso non valido ",
    "Backup individuati",
    "Passphrase di cifratura",
    "Nome utente",
    "Dove verrà ripristinato il backup. Fai clic per cambiarlo.",
    "Creazione del profilo non riuscita",
    "Quillmere Backup su Dropbox",
    "Backup locale Quillmere",
    "Backup completato",
    "Al termine dell'autorizzazione qui vedrai il tuo account. Oppure l'origine per i backup locali.",
    "Seleziona la cartella di destinazione del ripristino",
    "Al termine dell'autorizzazione qui vedrai il tuo account",
    "Inserisci la passphrase del backup cifrato",
    "In attesa dell'origine ...",
    "Account",
    "Dove è stato creato il backup. Avvia l'autorizzazione nel browser.",
    "Errore non identificato",
    "Seleziona la cartella di origine",
    "Quillmere Backup su GDrive",
    "Creazione e avvio del profilo non riusciti",
    "Impossibile creare la chiave intermedia",
    "Ricerca dei backup...",
    "Quillmere Backup su OneDrive",
    "Il percorso di origine",
    "In attesa dell'autorizzazione ...",
    "Nessun backup trovato!",
    "Inizia da qui",
    "La destinazione non è disponibile",
    "Ripristino completato",
    "Il ripristino non è stato completato: non è stato possibile ripristinare %1 file.",
    "Il ripristino non è stato completato.",
    "La passphrase è troppo corta: deve avere almeno 5 caratteri.",
    "Il ripristino è stato annullato. I file già ripristinati sono completi.",
    "È in corso un ripristino. Vuoi interromperlo?",
    "Le impostazioni di questo tipo di backup mancano in %1.",
    "Impossibile avviare il browser per l'accesso.",
    "Interruzione del ripristino ...",
    "Locale",
    "Il ripristino non è stato completato: non è stato possibile ripristinare 1 file.",
    "I file sono stati ripristinati in %1.",
    "La passphrase non ha aperto il backup.",
    "Sul disco non c'è più spazio.",
    "Cambia...",
    "Non è stato possibile scrivere i file sul disco.",
    "Impossibile scrivere nella cartella di ripristino.",
};

constexpr TextSet kDutch = {
    "Start",
    "Back-up",
    "Quillmere Backup herstelprogramma",
    "Account / Bronpad",
    "Gevonden back-ups",
    "Type back-up",
    "Wachtwoordzin",
    "Herstellen naar",
    nullptr,
    "Ferrowick kon niet worden geïnitialiseerd",
    "De bron ontbreekt",
    "Het herstel starten",
    "Verificatie mislukt. Geef opnieuw toestemming door een keuze te maken in de lijst 'Type back-up'.",
    "Voer de wachtwoordzin in als de back-up versleuteld is",
    "Bronpad",
    "Bestanden worden hersteld ...",
    "De wachtwoordzin voor de versleutelde back-up werkte niet.",
    "Geen geldig pad ",
    "Herkende back-ups",
    "Wachtwoordzin voor versleuteling",
    "Gebruikersnaam",
    "Waar de back-up wordt hersteld. Klik om te wijzigen.",
    "Het profiel kon niet worden gemaakt",
    "Quillmere Backup op Dropbox",
    "Lokale back-up van Quillmere",
    "Back-up voltooid",
    "Zodra de toestemming is verleend, ziet u hier uw account. Of de bron voor lokale back-ups.",
    "Kies de doelmap voor het herstel",
    "Zodra de toestemming is verleend, ziet u hier uw account",
    "Voer de wachtwoordzin voor de versleutelde back-up in",
    "Wachten op de bron ...",
    "Account",
    "Waar de back-up is gemaakt. Start de toestemming in uw browser.",
    "Onbekende fout",
    "Kies de bronmap",
    "Quillmere Backup op GDrive",
    "Het profiel kon niet worden gemaakt en gestart",
    "De tussensleutel kon niet worden gemaakt",
    "Back-ups zoeken...",
    "Quillmere Backup op OneDrive",
    "Het bronpad",
    "Wachten op toestemming ...",
    "Geen back-ups gevonden!",
    "Begin hier",
    "De bestemming ontbreekt",
    "Herstel voltooid",
    "Het herstel is niet voltooid: %1 bestanden konden niet worden hersteld.",
    "Het herstel is niet voltooid.",
    "De wachtwoordzin is te kort: er zijn minstens 5 tekens nodig.",
    "Het herstel is geannuleerd. De al herstelde bestanden zijn volledig.",
    "Er loopt een herstel. Wilt u het stoppen?",
    "De instellingen voor dit type back-up ontbreken in %1.",
    "De browser kon niet worden gestart om aan te melden.",
    "Het herstel wordt gestopt ...",
    "Lokaal",
    "Het herstel is niet voltooid: 1 bestand kon niet worden hersteld.",
    "De bestanden zijn hersteld naar %1.",
    "De wachtwoordzin opende de back-up niet.",
    "Er is geen ruimte meer op de schijf.",
    "Wijzigen...",
    "De bestanden konden niet naar de schijf worden geschreven.",
    "Er kan niet in de herstelmap worden geschreven.",
};

constexpr TextSet kNorwegian = {
    "Start",
    "Sikkerhetskopi",
    "Quillmere Backup gjenopprettingsverktøy",
    "Konto / Kildebane",
    "Funne sikkerhetskopier",
    "Type sikkerhetskopi",
    "Passordfrase",
    "Gjenopprett til",
    nullptr,
    "Kunne ikke initialisere Ferrowick",
    "Kilden mangler",
    "Start gjenopprettingen",
    "Autentiseringen mislyktes. Gi tilgang på nytt ved å velge i listen 'Type sikkerhetskopi'.",
    "Skriv inn passordfrasen hvis sikkerhetskopien er kryptert",
    "Kildebane",
    "Gjenoppretter filer ...",
    "Passordfrasen for den krypterte sikkerhetskopien virket ikke.",
    "Ikke en gyldig bane ",
    "Sikkerhetskopier som ble funnet",
    "Passordfrase for kryptering",
    "Brukernavn",
    "Hvor sikkerhetskopien blir gjenopprettet. Klikk for å endre.",
    "Kunne ikke opprette profilen",
    "Quillmere Backup på Dropbox",
    "Lokal sikkerhetskopi fra Quillmere",
    "Sikkerhetskopieringen er fullført",
    "Når tilgangen er gitt, ser du kontoen din her. Eller kilden for lokale sikkerhetskopier.",
    "Velg målmappe for gjenopprettingen",
    "Når tilgangen er gitt, ser du kontoen din her",
    "Skriv inn passordfrasen for den krypterte sikkerhetskopien",
    "Venter på kilden ...",
    "Konto",
    "Hvor sikkerhetskopien ble laget. Starter godkjenning i nettleseren.",
    "Ukjent feil",
    "Velg kildemappe",
    "Quillmere Backup på GDrive",
    "Kunne ikke opprette og starte profilen",
    "Kunne ikke lage mellomnøkkelen",
    "Søker etter sikkerhetskopier...",
    "Quillmere Backup på OneDrive",
    "Kildebanen",
    "Venter på godkjenning ...",
    "Fant ingen sikkerhetskopier!",
    "Start her",
    "Målet mangler",
    "Gjenopprettingen er fullført",
    "Gjenopprettingen ble ikke fullført: %1 filer kunne ikke gjenopprettes.",
    "Gjenopprettingen ble ikke fullført.",
    "Passordfrasen er for kort: den må ha minst 5 tegn.",
    "Gjenopprettingen ble avbrutt. Filene som allerede er gjenopprettet, er hele.",
    "En gjenoppretting pågår. Vil du stoppe den?",
    "Innstillingene for denne typen sikkerhetskopi mangler i %1.",
    "Nettleseren kunne ikke startes for påloggingen.",
    "Gjenopprettingen stoppes ...",
    "Lokal",
    "Gjenopprettingen ble ikke fullført: 1 fil kunne ikke gjenopprettes.",
    "Filene ble gjenopprettet til %1.",
    "Passordfrasen åpnet ikke sikkerhetskopien.",
    "Det er ikke mer plass på disken.",
    "Endre...",
    "Filene kunne ikke skrives til disken.",
    "Det kan ikke skrives til gjenopprettingsmappen.",
};

constexpr TextSet kBrazilian = {
    "Iniciar",
    "Backup",
    "Ferramenta de restauração do Quillmere Backup",
    "Conta / Caminho de origem",
    "Backups encontrados",
    "Tipo de backup",
    "Frase secreta",
    "Restaurar para",
    nullptr,
    "Falha ao inicializar o Ferrowick",
    "A origem não foi encontrada",
    "Iniciar a restauração",
    "Falha na autenticação. Autorize novamente escolhendo na lista 'Tipo de backup'.",
    "Digite a frase secreta se o backup foi criptografado",
    "Caminho de origem",
    "Restaurando arquivos ...",
    "A frase secreta do backup criptografado não funcionou.",
    "Caminho inválido ",
    "Backups identificados",
    "Frase secreta de criptografia",
    "Nome de usuário",
    "Onde o backup será restaurado. Clique para alterar.",
    "Falha ao criar o perfil",
    "Quillmere Backup no Dropbox",
    "Backup local do Quillmere",
    "Backup concluído",
    "Quando a autorização for concluída, sua conta aparecerá aqui. Ou a origem para backups locais.",
    "Selecione a pasta de destino da restauração",
    "Quando a autorização for concluída, sua conta aparecerá aqui",
    "Digite a frase secreta do backup criptografado",
    "Aguardando a origem ...",
    "Conta",
    "Onde o backup foi criado. Inicia a autorização no navegador.",
    "Erro não identificado",
    "Selecione a pasta de origem",
    "Quillmere Backup no GDrive",
    "Falha ao criar e executar o perfil",
    "Falha ao criar a chave intermediária",
    "Procurando backups...",
    "Quillmere Backup no OneDrive",
    "O caminho de origem",
    "Aguardando a autorização ...",
    "Nenhum backup encontrado!",
    "Comece aqui",
    "O destino não foi encontrado",
    "Restauração concluída",
    "A restauração não foi concluída: %1 arquivos não puderam ser restaurados.",
    "A restauração não foi concluída.",
    "A frase secreta é curta demais: ela precisa de pelo menos 5 caracteres.",
    "A restauração foi cancelada. Os arquivos já restaurados estão completos.",
    "Uma restauração está em andamento. Deseja interrompê-la?",
    "As configurações deste tipo de backup estão faltando em %1.",
    "Não foi possível iniciar o navegador para o login.",
    "Interrompendo a restauração ...",
    "Local",
    "A restauração não foi concluída: 1 arquivo não pôde ser restaurado.",
    "Os arquivos foram restaurados em %1.",
    "A frase secreta não abriu o backup.",
    "Não há mais espaço no disco.",
    "Alterar...",
    "Não foi possível gravar os arquivos no disco.",
    "Não é possível gravar na pasta de restauração.",
};

constexpr TextSet kSpanish = {
    "Iniciar",
    "Copia de seguridad",
    "Herramienta de restauración de Quillmere Backup",
    "Cuenta / Ruta de origen",
    "Copias de seguridad encontradas",
    "Tipo de copia de seguridad",
    "Frase de contraseña",
    "Restaurar en",
    nullptr,
    "No se pudo inicializar Ferrowick",
    "Falta el origen",
    "Iniciar la restauración",
    "Error de autenticación. Vuelva a autorizar eligiendo en la lista 'Tipo de copia de seguridad'.",
    "Escriba la frase de contraseña si la copia está cifrada",
    "Ruta de origen",
    "Restaurando archivos ...",
    "La frase de contraseña de la copia cifrada no ha funcionado.",
    "Ruta no válida ",
    "Copias de seguridad identificadas",
    "Frase de contraseña de cifrado",
    "Nombre de usuario",
    "Dónde se restaurará la copia. Haga clic para cambiarlo.",
    "No se pudo crear el perfil",
    "Quillmere Backup en Dropbox",
    "Copia de seguridad local de Quillmere",
    "Copia de seguridad completada",
    "Cuando se complete la autorización, verá aquí su cuenta. O el origen para las copias locales.",
    "Seleccione la carpeta de destino de la restauración",
    "Cuando se complete la autorización, verá aquí su cuenta",
    "Escriba la frase de contraseña de la copia cifrada",
    "Esperando el origen ...",
    "Cuenta",
    "Dónde se creó la copia. Inicia la autorización en el navegador.",
    "Error no identificado",
    "Seleccione la carpeta de origen",
    "Quillmere Backup en GDrive",
    "No se pudo crear ni ejecutar el perfil",
    "No se pudo crear la clave intermedia",
    "Buscando copias de seguridad...",
    "Quillmere Backup en OneDrive",
    "La ruta de origen",
    "Esperando la autorización ...",
    "¡No se encontraron copias de seguridad!",
    "Empiece aquí",
    "Falta el destino",
    "Restauración completada",
    "La restauración no se completó: no se pudieron restaurar %1 archivos.",
    "La restauración no se completó.",
    "La frase de contraseña es demasiado corta: necesita al menos 5 caracteres.",
    "La restauración se canceló. Los archivos ya restaurados están completos.",
    "Hay una restauración en curso. ¿Desea detenerla?",
    "Faltan los ajustes de este tipo de copia de seguridad en %1.",
    "No se pudo iniciar el navegador para iniciar sesión.",
    "Deteniendo la restauración ...",
    "Local",
    "La restauración no se completó: no se pudo restaurar 1 archivo.",
    "Los archivos se restauraron en %1.",
    "La frase de contraseña no abrió la copia de seguridad.",
    "No queda espacio en el disco.",
    "Cambiar...",
    "No se pudieron escribir los archivos en el disco.",
    "No se puede escribir en la carpeta de restauración.",
};

const TextSet& TextsOf(eLanguage language) {
    switch (language) {
        case eLangGerman: return kGerman;
        case eLangFrench: return kFrench;
        case eLangItalian: return kItalian;
        case eLangDutch: return kDutch;
        case eLangNorwegian: return kNorwegian;
        case eLangBrazilian: return kBrazilian;
        case eLangSpanish: return kSpanish;
        default: return kEnglish;
    }
}

std::atomic<eLanguage> g_currentLanguage{eLangDefault};

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

const eLanguage kLanguageSlots[15] = {
    eLangDefault,  eLangArabic,   eLangChineseTaiwan, eLangDanish,     eLangGerman,
    eLangFrench,   eLangItalian,  eLangDutch,         eLangNorwegian,  eLangBrazilian,
    eLangSwedish,  eLangVietnamese, eLangChinesePrc,  eLangPortuguese, eLangSpanish,
};

std::string LoadText(eLanguage language, int id) {
    const char* text = nullptr;
    if (id >= kFirstStringId && id <= kLastStringId) {
        text = TextsOf(language)[static_cast<size_t>(id - kFirstStringId)];
    }
    if (text == nullptr) {
        LogMessage(eLogWarning, "No text for string id %d (language %d)", id, static_cast<int>(language));
        return {};
    }
    return text;
}

void SetCurrentLanguage(eLanguage language) { g_currentLanguage.store(language); }
eLanguage CurrentLanguage() { return g_currentLanguage.load(); }
std::string LoadText(int id) { return LoadText(CurrentLanguage(), id); }

eLanguage LanguageForLocale(std::string_view locale) {
    // "ll_TT.codeset@modifier": only the language and the territory matter.
    const size_t end = locale.find_first_of(".@");
    const std::string name = Lower(locale.substr(0, end));
    const size_t sep = name.find_first_of("_-");
    const std::string lang = name.substr(0, sep);
    const std::string territory = sep == std::string::npos ? std::string() : name.substr(sep + 1);

    if (lang == "de") return eLangGerman;
    if (lang == "fr") return eLangFrench;
    if (lang == "it") return eLangItalian;
    if (lang == "nl") return eLangDutch;
    if (lang == "es") return eLangSpanish;
    if (lang == "nb" || lang == "nn" || lang == "no") return eLangNorwegian;
    if (lang == "pt" && territory == "br") return eLangBrazilian;
    return eLangDefault;
}

std::string LocaleFromEnvironment(const std::function<const char*(const char*)>& getenvFn) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = getenvFn(name);
        if (value == nullptr || *value == '\0') continue;
        std::string_view text(value);
        // LANGUAGE is a list of preferences, "de:en".
        text = text.substr(0, text.find(':'));
        if (!text.empty()) return std::string(text);
    }
    return {};
}

}  // namespace restoretool
